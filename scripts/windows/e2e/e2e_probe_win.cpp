// A small Windows program that the end-to-end runs of credprime.exe use to
// look at, and get in the way of, what the command does:
//
//   e2e_probe credential-read             the stored key record of the
//                                         credential "kiln_encryption_key":
//                                         "<length> <counter>" (no key bytes)
//   e2e_probe credential-delete           removes that credential
//   e2e_probe hold-lock <lock> <ready> <release>
//                                         takes the exclusive whole-file lock
//                                         on <lock> as every kiln tool does,
//                                         creates <ready>, waits until
//                                         <release> exists (at most 120 s),
//                                         then lets go
//   e2e_probe run-with-bad-argument <exe> runs <exe> with four arguments, one
//                                         of them holding an unpaired
//                                         surrogate, and exits with its status
//
// Exit status 0 on success, 3 on a usage error, 4 on a system failure.

#include <windows.h>
#include <wincred.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kTarget[] = L"kiln_encryption_key";

int fail(const char* step) {
  std::fprintf(stderr, "e2e_probe: %s failed with error %lu\n", step,
               static_cast<unsigned long>(::GetLastError()));
  return 4;
}

int credential_read() {
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &credential)) {
    if (::GetLastError() == ERROR_NOT_FOUND) {
      std::puts("none");
      return 0;
    }
    return fail("CredReadW");
  }
  const DWORD size = credential->CredentialBlobSize;
  std::uint32_t counter = 0;
  if (size >= 4) {
    for (int i = 3; i >= 0; --i) counter = (counter << 8) | credential->CredentialBlob[i];
  }
  // The fields that the store fixes, so the run can check them too.
  std::printf("%lu %lu type=%lu persist=%lu user=%ls attributes=%lu\n", static_cast<unsigned long>(size),
              static_cast<unsigned long>(counter), static_cast<unsigned long>(credential->Type),
              static_cast<unsigned long>(credential->Persist),
              credential->UserName != nullptr ? credential->UserName : L"(none)",
              static_cast<unsigned long>(credential->AttributeCount));
  ::CredFree(credential);
  return 0;
}

int credential_delete() {
  if (!::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND) {
    return fail("CredDeleteW");
  }
  return 0;
}

bool exists(const wchar_t* path) { return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

int hold_lock(const wchar_t* lock_path, const wchar_t* ready_path, const wchar_t* release_path) {
  HANDLE file = ::CreateFileW(lock_path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole)) {
    ::CloseHandle(file);
    return fail("LockFileEx");
  }
  HANDLE ready =
      ::CreateFileW(ready_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return fail("creating the ready file");
  ::CloseHandle(ready);
  // Bounded: a run that never releases still ends.
  for (int waited = 0; waited < 1200 && !exists(release_path); ++waited) ::Sleep(100);
  ::UnlockFile(file, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF);
  ::CloseHandle(file);
  return 0;
}

int run_with_bad_argument(const wchar_t* program) {
  std::wstring command = L"\"";
  command += program;
  command += L"\" https://auth.example repo user ";
  command += static_cast<wchar_t>(0xD800);  // an unpaired high surrogate
  command += L"token";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return fail("CreateProcessW");
  }
  ::CloseHandle(process.hThread);
  if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 124);
    ::CloseHandle(process.hProcess);
    std::fputs("e2e_probe: the program did not end within 60 s\n", stderr);
    return 4;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"credential-read") == 0) return credential_read();
  if (argc >= 2 && std::wcscmp(argv[1], L"credential-delete") == 0) return credential_delete();
  if (argc >= 5 && std::wcscmp(argv[1], L"hold-lock") == 0) {
    return hold_lock(argv[2], argv[3], argv[4]);
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"run-with-bad-argument") == 0) {
    return run_with_bad_argument(argv[2]);
  }
  std::fputs(
      "usage: e2e_probe credential-read | credential-delete | hold-lock <lock> <ready> "
      "<release> | run-with-bad-argument <exe>\n",
      stderr);
  return 3;
}

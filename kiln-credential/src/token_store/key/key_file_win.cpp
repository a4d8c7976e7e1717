// Windows half of key_file.hpp: the file is opened for reading, shared with
// other readers only, its type and owner are checked on the open handle, then
// it is read to the end. Windows has no permission bits to check here; the
// folder's inherited access list decides who else may read it.

#include "key/key_file.hpp"

#include <windows.h>
#include <aclapi.h>

#include <memory>

#include <fmt/format.h>

#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

namespace {

using kiln_error_set::IoError;
using kiln_error_set::StringError;

StringError system_problem(const std::filesystem::path& path, std::string_view step) {
  return key_file_problem(path, fmt::format("{}: {}", step, IoError::last_os_error().display()));
}

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The owner of an object's security descriptor; the descriptor keeps the SID
// alive.
struct Owner {
  PSID sid = nullptr;
  LocalMemory descriptor;
};

std::optional<Owner> owner_of(HANDLE file) {
  Owner owner;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner.sid, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  owner.descriptor.reset(descriptor);
  return owner;
}

std::optional<Owner> owner_of(const std::filesystem::path& path) {
  Owner owner;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.wstring();
  if (::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner.sid, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  owner.descriptor.reset(descriptor);
  return owner;
}

// One piece of the process token's information, in a buffer of its own.
std::unique_ptr<std::byte[]> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<std::byte[]>(size);
  if (!::GetTokenInformation(token, kind, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

// True when `owner` is the process's user, its default owner for new objects
// (the Administrators group for an elevated administrator), or the owner of
// the key file's folder.
bool trusted_owner(PSID owner, const std::filesystem::path& path) {
  HANDLE raw_token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    const Handle token(raw_token);
    if (auto user = token_information(raw_token, TokenUser);
        user && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid)) {
      return true;
    }
    if (auto default_owner = token_information(raw_token, TokenOwner);
        default_owner && ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner.get())->Owner)) {
      return true;
    }
  }
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  const auto directory_owner = owner_of(directory);
  return directory_owner && ::EqualSid(owner, directory_owner->sid);
}

}  // namespace

std::expected<std::optional<SecretBuffer>, KeyFileRefusal> read_key_file(const std::filesystem::path& path) {
  const auto refuse = [](KeyFileProblem problem, StringError error) {
    return std::unexpected(KeyFileRefusal{problem, std::move(error)});
  };
  WIN32_FILE_ATTRIBUTE_DATA seen{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &seen)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be examined"));
  }
  if ((seen.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(linked_key_file(path, "a link (a reparse point)"));
  }
  if ((seen.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse(KeyFileProblem::kDamaged,
                  key_file_problem(path, "is a directory, not a key file; move it away"));
  }

  // FILE_FLAG_OPEN_REPARSE_POINT: a link put in place since the look above is
  // opened as itself, and refused below, never followed.
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be opened"));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return refuse(KeyFileProblem::kDamaged,
                  key_file_problem(path, "is not a regular file, not a key file; move it away"));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be examined"));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(linked_key_file(path, "a link (a reparse point)"));
  }
  if (info.nNumberOfLinks > 1) {
    return std::unexpected(key_file_with_names(path, info.nNumberOfLinks));
  }
  const auto owner = owner_of(file.get());
  if (!owner) return refuse(KeyFileProblem::kDamaged, system_problem(path, "its owner cannot be read"));
  if (!trusted_owner(owner->sid, path)) {
    return refuse(
        KeyFileProblem::kForeign,
        key_file_problem(path,
                         "it belongs to another account, neither to this user nor to the owner of its "
                         "folder; a key that someone else controls is not used: move it away"));
  }

  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) {
    return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be examined"));
  }
  auto bytes = KeyFileBytes::for_size(path, static_cast<std::uint64_t>(size.QuadPart));
  if (!bytes) return refuse(KeyFileProblem::kDamaged, std::move(bytes.error()));
  std::uint8_t buffer[256];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr)) {
      auto failure = system_problem(path, "cannot be read");
      wipe(std::span(buffer));
      return refuse(KeyFileProblem::kDamaged, std::move(failure));
    }
    if (count == 0) break;
    auto appended = bytes->append(path, std::span(buffer, count));
    wipe(std::span(buffer));
    if (!appended) return refuse(KeyFileProblem::kDamaged, std::move(appended.error()));
  }
  return std::move(*bytes).take();
}

}  // namespace kiln_credential

// Windows half of platform_thread.hpp: threads started with _beginthreadex
// (so the C runtime sets up its per-thread state), named with
// SetThreadDescription from inside the new thread. The stack size, when one
// is asked for, is the thread's reserved stack.

#include "platform_thread.hpp"

#include <windows.h>
#include <process.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "kiln_base/wide_text_win.hpp"

namespace kiln_base::detail {

struct PlatformThread::Native {
  HANDLE handle = nullptr;
};

namespace {

unsigned __stdcall run_thread(void* argument) {
  run_thread_start(static_cast<ThreadStart*>(argument));
  return 0;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 version 1607 on; it is looked
// up rather than linked so that the program still starts on older systems,
// where threads simply stay unnamed.
SetThreadDescriptionFunction set_thread_description() noexcept {
  static const SetThreadDescriptionFunction function = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    // Through the generic function pointer type, which any function type may be cast from.
    return reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(found));
  }();
  return function;
}

}  // namespace

std::expected<PlatformThread, kiln_error_set::IoError> PlatformThread::start(ThreadOptions options,
                                                                             Body body) {
  if (options.stack_size > 0xFFFFFFFFu) {
    return std::unexpected(kiln_error_set::IoError::from_os(ERROR_INVALID_PARAMETER));
  }
  const auto stack_size = static_cast<unsigned>(options.stack_size);
  auto block = std::make_unique<ThreadStart>(ThreadStart{std::move(options.name), std::move(body)});
  // Without the flag the size would be the committed stack, which would be
  // charged in full at once.
  const unsigned flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  const std::uintptr_t handle =
      ::_beginthreadex(nullptr, stack_size, run_thread, block.get(), flags, nullptr);
  if (handle == 0) {
    // _beginthreadex reports through errno, CreateThread (under it) through the last error.
    const DWORD error = ::GetLastError();
    return std::unexpected(kiln_error_set::IoError::from_os(
        static_cast<std::int32_t>(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY)));
  }
  // The new thread owns the block from here on.
  static_cast<void>(block.release());
  NativePtr native(new Native{});
  native->handle = reinterpret_cast<HANDLE>(handle);
  return PlatformThread(std::move(native));
}

void PlatformThread::NativeDeleter::operator()(Native* native) const noexcept { delete native; }

void PlatformThread::join() noexcept {
  if (!native_) return;
  ::WaitForSingleObject(native_->handle, INFINITE);
  ::CloseHandle(native_->handle);
  native_.reset();
}

void set_current_thread_name(std::string_view name) noexcept {
  const auto function = set_thread_description();
  if (function == nullptr) return;
  try {
    // A name is a help for whoever reads a thread list; failing to set one
    // changes nothing else.
    static_cast<void>(function(::GetCurrentThread(), wide_from_bytes(name).c_str()));
  } catch (const std::exception&) {
    // Out of memory for the wide copy: the thread stays unnamed.
  }
}

}  // namespace kiln_base::detail

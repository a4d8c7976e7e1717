#pragma once
// The allocation dump file as the writer thread sees it: opened once, then
// written one record at a time with nothing buffered in the program.
// dump_file_posix.cpp implements it with file descriptors; dump_file_win.cpp
// with a handle opened with read, write and delete sharing, so other
// processes can follow the dump while it grows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kiln_base::allocator {

struct DumpFile {
  std::intptr_t handle;  // a file descriptor or an OS handle
};

// Creates "allocations.dmp" in the current working directory, truncating an
// existing file. A symbolic link in its place (on Windows, any reparse
// point) is not followed: the dump is then not made. Nothing when it cannot
// be created; the caller stays silent.
[[nodiscard]] std::optional<DumpFile> open_dump_file() noexcept;

// Writes all of `bytes`, completing short writes; false when the system
// refuses. Blocks until the system has taken the bytes.
bool write_dump_bytes(DumpFile file, std::span<const std::byte> bytes) noexcept;

}  // namespace kiln_base::allocator

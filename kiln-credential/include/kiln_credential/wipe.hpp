#pragma once
// Wiping secrets from memory.
//
// Key bytes and plaintext tokens are overwritten with zeros before their
// memory goes back to the allocator, so that a later allocation, a core dump
// or a swap file does not show them. `SecretBuffer` is the buffer the store
// keeps such bytes in; `wipe` clears any other span that held one, the
// command's copies of a token included.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kiln_credential {

// Overwrites `bytes` with zeros. The stores go through a volatile pointer, so
// the compiler cannot drop them as dead because the memory is freed next.
inline void wipe(std::span<std::byte> bytes) noexcept {
  volatile std::byte* out = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = std::byte{0};
}

inline void wipe(std::span<std::uint8_t> bytes) noexcept { wipe(std::as_writable_bytes(bytes)); }

inline void wipe(std::span<char> text) noexcept { wipe(std::as_writable_bytes(text)); }

// A byte buffer for secrets: zero-filled when made, wiped when destroyed.
// Its size is fixed at construction, so no reallocation ever leaves a copy
// of its content behind in freed memory. Move-only.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t size)
      : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}
  ~SecretBuffer() { wipe(bytes()); }

  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe(bytes());
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {data_.get(), size_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

}  // namespace kiln_credential

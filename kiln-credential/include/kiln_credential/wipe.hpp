#pragma once
// Wiping secrets from memory.
//
// Key bytes and plaintext tokens are overwritten with zeros before their
// memory goes back to the allocator, so that a later allocation, a core dump
// or a swap file does not show them. `SecretBuffer` is the buffer the store
// keeps such bytes in; `wipe` clears the few other places that held some for
// a moment (a read buffer, the bytes a secure store handed back, the
// command's copies of a token).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <span>
#include <utility>

namespace kiln_credential {

// Overwrites `bytes` with zeros. The empty assembly statement after the
// fill takes the memory's address and says it reads memory, so the compiler
// cannot drop the zeros as dead because the memory is freed next; the fill
// itself stays the library's fast one (a byte-by-byte volatile loop cost a
// seed some 50,000 instructions on a cipher context and a read buffer).
inline void wipe(std::span<std::byte> bytes) noexcept {
  if (bytes.empty()) return;
  std::memset(bytes.data(), 0, bytes.size());
  asm volatile("" : : "r"(bytes.data()) : "memory");
}

inline void wipe(std::span<std::uint8_t> bytes) noexcept { wipe(std::as_writable_bytes(bytes)); }

inline void wipe(std::span<char> text) noexcept { wipe(std::as_writable_bytes(text)); }

// The one holder of secret bytes in the store: key bytes (`KeyRecord`,
// `SealingKey`, the fallback file's bytes as they are read) and plain tokens
// (`OpenedToken`, `TokenText`). Zero-filled when made, wiped when destroyed
// or assigned over. Its size is fixed at construction, so no reallocation
// ever leaves a copy of its content behind in freed memory. Move-only; a
// copy is made on purpose, with `copy_of`. In tests it prints as its size,
// never its bytes.
class SecretBuffer {
 public:
  SecretBuffer() : SecretBuffer(0) {}
  // An empty buffer holds no memory at all.
  explicit SecretBuffer(std::size_t size)
      : data_(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)), size_(size) {}
  ~SecretBuffer() { wipe(bytes()); }

  // A buffer holding a copy of `bytes`.
  [[nodiscard]] static SecretBuffer copy_of(std::span<const std::uint8_t> bytes) {
    SecretBuffer buffer(bytes.size());
    // A loop, not memcpy: g++ 12 at -O2 reads a memcpy here, inlined into
    // callers that compute the size, as a possible overflow.
    std::uint8_t* out = buffer.data_.get();
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i];
    return buffer;
  }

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
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes(); }  // NOLINT: a view of it

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return data_.get() + size_; }

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return std::ranges::equal(a.bytes(), b.bytes());
  }
  friend bool operator==(const SecretBuffer& a, std::span<const std::uint8_t> b) noexcept {
    return std::ranges::equal(a.bytes(), b);
  }

  // For test failure messages: the size, never the bytes.
  friend void PrintTo(const SecretBuffer& buffer, std::ostream* out);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

}  // namespace kiln_credential

// Routes OpenSSL's allocations through the allocator's entry points, so that
// its reallocations use the reallocate entry point and tracking sees them.
// OpenSSL serves the sealing code on POSIX only, so allocator.cmake builds
// this file there.
//
// OpenSSL accepts new memory functions only before its first allocation, so
// they are installed while the executable starts, ahead of its ordinary
// static initialisers. The reference to OpenSSL is weak: a program that does
// not link OpenSSL, statically or not, gets no dependency on it from here.

#include <openssl/crypto.h>

#include <cstddef>

#include "kiln_base/allocator.hpp"

extern "C" [[gnu::weak]] int CRYPTO_set_mem_functions(CRYPTO_malloc_fn, CRYPTO_realloc_fn,
                                                      CRYPTO_free_fn);

namespace {

// OpenSSL asks for no alignment beyond the heap's natural one and does not
// pass sizes back on release or reallocation, which both heaps can do
// without at that alignment.
constexpr std::size_t kOpensslAlignment = 16;

void* openssl_allocate(std::size_t size, const char* /*file*/, int /*line*/) {
  return kiln_base::allocate(size, kOpensslAlignment);
}

// OpenSSL hands its realloc cases straight to this function: a null block
// means allocate, and a size of 0 means free the block.
void* openssl_reallocate(void* block, std::size_t size, const char* /*file*/, int /*line*/) {
  if (block == nullptr) return kiln_base::allocate(size, kOpensslAlignment);
  if (size == 0) {
    kiln_base::release(block, 0, kOpensslAlignment);
    return nullptr;
  }
  return kiln_base::reallocate(block, 0, kOpensslAlignment, size);
}

void openssl_release(void* block, const char* /*file*/, int /*line*/) {
  kiln_base::release(block, 0, kOpensslAlignment);
}

// Priority 101 is the first one free for programs, so this runs before the
// executable's other initialisers, any of which might already use OpenSSL.
[[gnu::constructor(101)]] void route_openssl_allocations() {
  if (CRYPTO_set_mem_functions == nullptr) return;
  (void)CRYPTO_set_mem_functions(openssl_allocate, openssl_reallocate, openssl_release);
}

}  // namespace

#pragma once
// The two homes of the key record, one look or one write at a time: the
// secure store (when selected and its entry could be made) and the fallback
// file. The public load and save (key_store.hpp) and the key phase
// (key_phase.cpp) are built from these. None of them takes a lock: callers
// hold the fallback key's lock file around every call that touches the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiln_credential/key_record.hpp"
#include "kiln_credential/secure_store.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_credential/store_paths.hpp"

namespace kiln_credential {

inline constexpr std::string_view kPlainTextWarning =
    "Failed to store secret in secure storage, encryption key will be stored in plain text";
inline constexpr std::string_view kFallbackReadError = "Failed to read secret from fallback path";
inline constexpr std::string_view kFallbackWriteError = "Failed to write secret to fallback path";

// Where a key record was found, and so where its counter is advanced.
enum class KeyHome { kSecureStore, kFallbackFile };

// What one home said when asked for the record.
struct HomeLook {
  // The stored bytes, when the home holds a record.
  std::optional<std::vector<std::uint8_t>> bytes;
  // When it holds none: where was looked and why nothing came back, as a
  // clause for messages ("the secure store: No matching entry ...").
  std::string absence;
  // The secure store's failure, when it gave anything but "no entry".
  std::optional<SecureStoreError> failure;

  HomeLook() = default;
  HomeLook(HomeLook&&) noexcept = default;
  HomeLook& operator=(HomeLook&&) noexcept = default;
  ~HomeLook();
};

// The fallback key file's path (with `kCreate`, its folder made). A failure is
// logged at level 4 and wrapped as "Failed to make fallback path".
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> fallback_path(PathCreation creation);

// Asks the secure store, unless the fallback file is selected or the entry
// could not be made (then says so in `absence`). A failure to read is logged
// at level 2 and reported in the look, never as an error: the caller decides
// what an unanswered question means. Blocks until `deadline` at the most.
[[nodiscard]] HomeLook look_in_secure_store(SecureStoreDeadline deadline);

// Reads the fallback file. A missing file is an empty look; anything else
// that keeps the file from being read and trusted (key_file.hpp) fails,
// logged at level 4, with the context "Failed to read secret from fallback
// path". Blocks.
[[nodiscard]] std::expected<HomeLook, TokenStoreError> look_in_fallback_file();

// Replaces the fallback file's content with `record`. Blocks.
[[nodiscard]] std::expected<void, TokenStoreError> write_fallback_file(
    std::span<const std::uint8_t> record);

// The stored form of a record that this store will use: exactly a 4-byte
// counter and a 32-byte key. Anything else, from either home, is a damaged
// record: it is reported, never replaced. `where` names the home.
[[nodiscard]] std::expected<KeyRecord, TokenStoreError> decode_usable_record(
    std::span<const std::uint8_t> bytes, std::string_view where);

// Forgets the process's secure-store entry; the next one is made with
// `client` (null: the platform's client).
void reset_secure_store_entry(SecureStoreClient* client);

// The home's name in messages: "the secure store" or the file's path.
[[nodiscard]] std::string describe_home(KeyHome home);

}  // namespace kiln_credential

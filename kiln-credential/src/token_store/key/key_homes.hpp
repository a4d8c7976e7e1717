#pragma once
// The two homes of the key record, one look or one write at a time: the
// secure store (when selected and its entry could be made) and the fallback
// file. The key phase (key_phase.cpp) and the reader's search for keys are
// built from these. None of them takes a lock: callers hold the fallback
// key's lock file around every call that touches either home.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "kiln_credential/key_record.hpp"
#include "kiln_credential/secure_store.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_credential/store_paths.hpp"
#include "key/key_decision.hpp"

namespace kiln_credential {

inline constexpr std::string_view kPlainTextWarning =
    "Failed to store secret in secure storage, encryption key will be stored in plain text";
inline constexpr std::string_view kFallbackReadError = "Failed to read secret from fallback path";
inline constexpr std::string_view kFallbackWriteError = "Failed to write secret to fallback path";

// What one home was found to hold.
struct HomeLook {
  HomeState state = HomeState::kNone;
  // For `kRecord`.
  std::optional<KeyRecord> record;
  // When it holds no record: where was looked and what came back, as a
  // clause for messages ("the secure store: No matching entry ...").
  std::string absence;
  // The secure store's failure, when it answered anything but "no entry".
  std::optional<SecureStoreError> failure;
  // For `kDamaged`, `kLinked` and `kForeign`: the error that refuses it,
  // logged already, naming the home and how to mend it.
  std::optional<TokenStoreError> problem;
};

// The fallback key file's path (with `kCreate`, its folder made). A failure is
// logged at level 4 and wrapped as "Failed to make fallback path".
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> fallback_path(PathCreation creation);

// Asks the secure store for the record, unless the fallback file is
// selected (`kNotAsked`) or the entry could not be made (`kUnreachable`). A
// failure to read is logged at level 2 and reported as the look's state,
// never as an error: the decision says what an unanswered question means.
// Blocks until `deadline` at the most.
[[nodiscard]] HomeLook look_in_secure_store(SecureStoreDeadline deadline);

// Reads the fallback file. Only a failure to find the store's folder is an
// error; everything the file itself can be is a state of the look.
[[nodiscard]] std::expected<HomeLook, TokenStoreError> look_in_fallback_file();

// Replaces the fallback file's content with `record`. Blocks.
// REQUIRES: the key file's lock is held, so the store's folder exists; a
// folder removed meanwhile is not made again, and the write fails.
[[nodiscard]] std::expected<void, TokenStoreError> write_fallback_file(std::span<const std::uint8_t> record);

// Keeps the rest of the process on the fallback file (store_state.hpp).
void switch_to_fallback_file();

// The stored form of a record that this store will use: exactly a 4-byte
// counter and a 32-byte key. Anything else, from either home, is a damaged
// record: it is reported (logged at level 4), never replaced, and the report
// names `home` (describe_home, made only then).
[[nodiscard]] std::expected<KeyRecord, TokenStoreError> decode_usable_record(
    std::span<const std::uint8_t> bytes, KeyHome home);

// Forgets the process's secure-store entry and the switch to the fallback
// file; the next entry is made with `client` (null: the platform's client).
void reset_secure_store_entry(SecureStoreClient* client);

// What a program can tell from a failed secure-store call: a keyring that
// answered and refused (`kKeyringLocked`), one that could not be asked
// (`kKeyringUnreachable`), an entry that is not one record (`kKeyRefused`).
[[nodiscard]] StoreErrorCode code_of_secure_store_failure(const SecureStoreError& error);

// The home's name in messages: "the secure store" or the file's path.
[[nodiscard]] std::string describe_home(KeyHome home);

}  // namespace kiln_credential

// The encryption key: its stored form, its two homes, the key slot and the
// reservation of one counter value per seal.

#include "kiln_credential/key_record.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "kiln_base/async_mutex.hpp"
#include "kiln_base/environment.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/token_map.hpp"
#include "random_bytes.hpp"
#include "replace_file.hpp"
#include "store_log.hpp"
#include "token_map_file.hpp"
#include "token_map_slot.hpp"
#include "wipe.hpp"

namespace kiln_credential {
namespace {

constexpr std::string_view kPlainTextWarning =
    "Failed to store secret in secure storage, encryption key will be stored in plain text";
constexpr std::string_view kFallbackPathError = "Failed to make fallback path";
constexpr std::string_view kFallbackReadError = "Failed to read secret from fallback path";
constexpr std::string_view kFallbackWriteError = "Failed to write secret to fallback path";
constexpr std::size_t kCounterBytes = 4;

struct KeySlot {
  kiln_base::AsyncMutex mutex;
  std::optional<KeyRecord> record;
};

KeySlot& key_slot() {
  static KeySlot* const slot = new KeySlot;
  return *slot;
}

// The secure-store entry, made once; a failure is remembered as an absent
// entry. A plain mutex serves: creation touches no storage and never waits.
struct EntrySlot {
  std::mutex lock;
  bool attempted = false;
  std::unique_ptr<SecureStoreEntry> entry;
  SecureStoreClient* client = nullptr;  // null: the platform's client
};

EntrySlot& entry_slot() {
  static EntrySlot* const slot = new EntrySlot;
  return *slot;
}

// What a read of the key record found, and why the secure store gave nothing
// when it was asked.
struct LoadedKey {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<SecureStoreError> secure_store_failure;
};

enum class FallbackLock { take, held };

bool key_file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

std::expected<std::vector<std::uint8_t>, kiln_error_set::IoError> read_key_file(
    const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(std::move(content.error().error));
  std::vector<std::uint8_t> bytes(content->begin(), content->end());
  wipe(std::as_writable_bytes(std::span(content->data(), content->size())));
  return bytes;
}

std::expected<std::filesystem::path, TokenStoreError> fallback_path(bool create) {
  auto path = fallback_key_path(kKeyName, create);
  if (path) return path;
  store_log(kLevelFailure, "{}: {}", kFallbackPathError, path.error().display());
  return std::unexpected(TokenStoreError::wrap(std::move(path.error()), kFallbackPathError));
}

// Reads the stored record: the secure store first when selected, then the
// fallback file, under its lock file unless the caller already holds it.
asio::awaitable<std::expected<LoadedKey, TokenStoreError>> read_key_record(FallbackLock lock_mode) {
  LoadedKey loaded;
  if (use_secure_store()) {
    if (auto entry = secure_store_entry()) {
      auto secret = (*entry)->get_secret();
      if (secret) {
        loaded.bytes = std::move(*secret);
        co_return loaded;
      }
      store_log(kLevelNotice, "Failed to load secret from secure store {}: {}", kKeyName,
                secret.error().display());
      loaded.secure_store_failure = std::move(secret.error());
    }
  }

  auto path = fallback_path(/*create=*/false);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (!key_file_exists(*path)) co_return loaded;

  std::optional<FileLock> file_lock;
  if (lock_mode == FallbackLock::take) {
    auto locked = co_await lock_file(*path);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    file_lock.emplace(std::move(*locked));
  }
  auto bytes = read_key_file(*path);
  if (!bytes) {
    // The file vanished since it was seen: nothing is stored.
    if (bytes.error().is_not_found()) co_return loaded;
    store_log(kLevelFailure, "{}: {}", kFallbackReadError, bytes.error().display());
    co_return std::unexpected(TokenStoreError::wrap(std::move(bytes.error()), kFallbackReadError));
  }
  loaded.bytes = std::move(*bytes);
  co_return loaded;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TokenStoreError>> write_key_record(
    std::vector<std::uint8_t> record, FallbackLock lock_mode) {
  if (use_secure_store()) {
    if (auto entry = secure_store_entry()) {
      auto written = (*entry)->set_secret(record);
      if (written) co_return record;
      store_log(kLevelFailure, "{}: {}", kPlainTextWarning, written.error().display());
      // Every later choice of this process, reads included, goes to the file.
      kiln_base::set_env("KILN_AUTH_STORE", "fallback");
    }
  }

  auto path = fallback_path(/*create=*/true);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::optional<FileLock> file_lock;
  if (lock_mode == FallbackLock::take) {
    auto locked = co_await lock_file(*path);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    file_lock.emplace(std::move(*locked));
  }
  if (auto written = replace_file(*path, std::span<const std::uint8_t>(record)); !written) {
    store_log(kLevelFailure, "{}: {}", kFallbackWriteError, written.error().error.display());
    co_return std::unexpected(
        TokenStoreError::wrap(std::move(written.error().error), kFallbackWriteError));
  }
  co_return record;
}

// A secure store that answered with something other than "no entry" or "no
// access" may still hold the key (a locked keyring is the common case), so a
// new key, which wipes every token, would be the wrong answer.
bool secure_store_may_hold_key(const std::optional<SecureStoreError>& failure) {
  if (!failure) return false;
  const auto kind = failure->kind();
  return kind != SecureStoreError::Kind::NoEntry && kind != SecureStoreError::Kind::NoStorageAccess;
}

// Empties the token map after a new key: tokens sealed under the old key can
// no longer be opened.
asio::awaitable<std::expected<void, TokenStoreError>> reset_tokens() {
  TokenMapSlot& slot = token_map_slot();
  auto slot_guard = co_await slot.mutex.lock();
  auto store_lock = co_await lock_store();
  if (!store_lock) co_return std::unexpected(std::move(store_lock.error()));
  if (auto stored = store_token_map(TokenMap{}); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  if (slot.map) slot.map->remotes.clear();
  co_return std::expected<void, TokenStoreError>();
}

// Fills the empty key slot from storage, or with a new key.
asio::awaitable<std::expected<void, TokenStoreError>> fill_key_slot(KeySlot& slot) {
  auto loaded = co_await read_key_record(FallbackLock::held);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (loaded->bytes) {
    auto decoded = decode_key_record(*loaded->bytes);
    wipe(*loaded->bytes);
    if (decoded) {
      slot.record = std::move(*decoded);
      co_return std::expected<void, TokenStoreError>();
    }
  }
  if (secure_store_may_hold_key(loaded->secure_store_failure)) {
    co_return std::unexpected(TokenStoreError::wrap(
        std::move(*loaded->secure_store_failure),
        "Failed to load the encryption key from secure storage, refusing to replace it"));
  }

  store_log(kLevelNotice,
            "Encryption key not found in secure store or fallback, generate new key and reset tokens");
  auto generated = generate_key_record();
  if (!generated) co_return std::unexpected(std::move(generated.error()));
  if (auto reset = co_await reset_tokens(); !reset) co_return std::unexpected(std::move(reset.error()));
  auto saved = co_await write_key_record(encode_key_record(*generated), FallbackLock::held);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto decoded = decode_key_record(*saved);
  wipe(*saved);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  slot.record = std::move(*decoded);
  co_return std::expected<void, TokenStoreError>();
}

// Another process may have advanced the stored counter since this process
// filled its slot; never draw a value below it.
asio::awaitable<std::expected<void, TokenStoreError>> catch_up_counter(KeyRecord& record) {
  auto loaded = co_await read_key_record(FallbackLock::held);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!loaded->bytes) co_return std::expected<void, TokenStoreError>();
  auto stored = decode_key_record(*loaded->bytes);
  wipe(*loaded->bytes);
  if (stored && stored->key == record.key) record.counter = std::max(record.counter, stored->counter);
  co_return std::expected<void, TokenStoreError>();
}

}  // namespace

KeyRecord::~KeyRecord() { wipe(key); }

SealingKey::~SealingKey() { wipe(key); }

std::vector<std::uint8_t> encode_key_record(const KeyRecord& record) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kCounterBytes + record.key.size());
  for (std::size_t i = 0; i < kCounterBytes; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(record.counter >> (8 * i)));
  }
  bytes.insert(bytes.end(), record.key.begin(), record.key.end());
  return bytes;
}

std::expected<KeyRecord, TokenStoreError> decode_key_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kCounterBytes) {
    return std::unexpected(TokenStoreError::from_message("Failed to decrypt user token"));
  }
  std::uint32_t counter = 0;
  for (std::size_t i = 0; i < kCounterBytes; ++i) {
    counter |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return KeyRecord(counter, std::vector<std::uint8_t>(bytes.begin() + kCounterBytes, bytes.end()));
}

bool use_secure_store() {
  const auto setting = kiln_base::read_env("KILN_AUTH_STORE");
  return !(setting && *setting == "fallback");
}

std::expected<SecureStoreEntry*, TokenStoreError> secure_store_entry() {
  EntrySlot& slot = entry_slot();
  std::lock_guard lock(slot.lock);
  if (!slot.attempted) {
    slot.attempted = true;
    SecureStoreClient& client = slot.client ? *slot.client : platform_secure_store_client();
    auto entry = client.create_entry(kKeyName, kSecureStoreService, kSecureStoreUser);
    if (entry) {
      slot.entry = std::move(*entry);
    } else {
      store_log(kLevelFailure, "{}: {}", kPlainTextWarning, entry.error().display());
    }
  }
  if (!slot.entry) return std::unexpected(TokenStoreError::from_message(kPlainTextWarning));
  return slot.entry.get();
}

std::expected<KeyRecord, TokenStoreError> generate_key_record() {
  std::vector<std::uint8_t> key(kKeyLength);
  if (auto filled = fill_random(key); !filled) {
    wipe(key);
    return std::unexpected(
        TokenStoreError::wrap(std::move(filled.error()), "Failed to generate encryption key"));
  }
  store_log(kLevelNotice, "Generated new encryption key");
  return KeyRecord(1, std::move(key));
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TokenStoreError>>
load_key_record() {
  auto loaded = co_await read_key_record(FallbackLock::take);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(loaded->bytes);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TokenStoreError>> save_key_record(
    std::vector<std::uint8_t> record) {
  co_return co_await write_key_record(std::move(record), FallbackLock::take);
}

asio::awaitable<std::expected<SealingKey, TokenStoreError>> reserve_sealing_key() {
  KeySlot& slot = key_slot();
  auto slot_guard = co_await slot.mutex.lock();

  // One lock file for the whole phase, so that reading the counter and saving
  // its advance (or making a new key) is one step for every process.
  auto path = fallback_path(/*create=*/true);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto phase_lock = co_await lock_file(*path);
  if (!phase_lock) co_return std::unexpected(std::move(phase_lock.error()));

  if (!slot.record) {
    if (auto filled = co_await fill_key_slot(slot); !filled) {
      co_return std::unexpected(std::move(filled.error()));
    }
  } else if (auto caught_up = co_await catch_up_counter(*slot.record); !caught_up) {
    co_return std::unexpected(std::move(caught_up.error()));
  }

  KeyRecord& record = *slot.record;
  const std::uint32_t counter = record.counter;
  if (counter == std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(TokenStoreError::from_message(
        "Encryption key counter is exhausted, refusing to reuse a nonce"));
  }
  auto saved = co_await write_key_record(encode_key_record(KeyRecord(counter + 1, record.key)),
                                         FallbackLock::held);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  wipe(*saved);
  record.counter = counter + 1;

  SealingKey reserved;
  reserved.key = record.key;
  reserved.counter = counter;
  co_return reserved;
}

void reset_key_state_for_testing(SecureStoreClient* client) {
  key_slot().record.reset();
  EntrySlot& slot = entry_slot();
  std::lock_guard lock(slot.lock);
  slot.attempted = false;
  slot.entry.reset();
  slot.client = client;
}

}  // namespace kiln_credential

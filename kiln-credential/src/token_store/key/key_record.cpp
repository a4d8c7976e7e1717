// The encryption key record: its stored form, the choice of home, the secure
// store's entry, making a new key, and one look or one write in each home.
// The key phase of a seed, built on these, is in key_phase.cpp.

#include "kiln_credential/key_record.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/store_paths.hpp"
#include "key/key_file.hpp"
#include "key/key_homes.hpp"
#include "key/random_bytes.hpp"
#include "files/replace_file.hpp"
#include "common/store_log.hpp"
#include "common/wipe.hpp"

namespace kiln_credential {
namespace {

constexpr std::string_view kFallbackPathError = "Failed to make fallback path";
constexpr std::size_t kCounterBytes = 4;
constexpr std::size_t kRecordLength = kCounterBytes + kKeyLength;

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


}  // namespace

std::expected<std::filesystem::path, TokenStoreError> fallback_path(bool create) {
  auto path = fallback_key_path(kKeyName, create);
  if (path) return path;
  store_log(kLevelFailure, "{}: {}", kFallbackPathError, path.error().display());
  return std::unexpected(TokenStoreError::wrap(std::move(path.error()), kFallbackPathError));
}

KeyRecord::~KeyRecord() { wipe(key); }

SealingKey::~SealingKey() { wipe(key); }

HomeLook::~HomeLook() {
  if (bytes) wipe(*bytes);
}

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

std::expected<KeyRecord, TokenStoreError> decode_usable_record(std::span<const std::uint8_t> bytes,
                                                               std::string_view where) {
  if (bytes.size() != kRecordLength) {
    auto message = fmt::format(
        "The encryption key record in {} is damaged: it holds {} bytes where a record holds {} (a "
        "4-byte counter and a {}-byte key). It is left as it is; restore it from a copy, or move "
        "it away only if tokens.toml holds no token sealed under it",
        where, bytes.size(), kRecordLength, kKeyLength);
    store_log(kLevelFailure, "{}", message);
    return std::unexpected(TokenStoreError::from_message(message));
  }
  return decode_key_record(bytes);
}

std::string describe_home(KeyHome home) {
  if (home == KeyHome::kSecureStore) return "the secure store";
  auto path = fallback_key_path(kKeyName, /*create=*/false);
  return path ? fmt::format("the fallback file \"{}\"", path->string()) : std::string("the fallback file");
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

void reset_secure_store_entry(SecureStoreClient* client) {
  EntrySlot& slot = entry_slot();
  std::lock_guard lock(slot.lock);
  slot.attempted = false;
  slot.entry.reset();
  slot.client = client;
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

HomeLook look_in_secure_store(SecureStoreDeadline deadline) {
  HomeLook look;
  if (!use_secure_store()) {
    look.absence = "the secure store: not asked, as KILN_AUTH_STORE is \"fallback\"";
    return look;
  }
  auto entry = secure_store_entry();
  if (!entry) {
    look.absence = fmt::format("the secure store: {}", entry.error().display());
    return look;
  }
  auto secret = (*entry)->get_secret(deadline);
  if (secret) {
    look.bytes = std::move(*secret);
    return look;
  }
  store_log(kLevelNotice, "Failed to load secret from secure store {}: {}", kKeyName,
            secret.error().display());
  look.absence = fmt::format("the secure store: {}", secret.error().display());
  if (secret.error().kind() != SecureStoreError::Kind::NoEntry) look.failure = std::move(secret.error());
  return look;
}

std::expected<HomeLook, TokenStoreError> look_in_fallback_file() {
  auto path = fallback_path(/*create=*/false);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_key_file(*path);
  if (!bytes) {
    store_log(kLevelFailure, "{}: {}", kFallbackReadError, bytes.error().display());
    return std::unexpected(TokenStoreError::wrap(std::move(bytes.error()), kFallbackReadError));
  }
  HomeLook look;
  if (*bytes) {
    look.bytes = std::move(**bytes);
  } else {
    look.absence = fmt::format("the fallback file \"{}\": not present", path->string());
  }
  return look;
}

std::expected<void, TokenStoreError> write_fallback_file(std::span<const std::uint8_t> record) {
  auto path = fallback_path(/*create=*/true);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = replace_file(*path, record); !written) {
    store_log(kLevelFailure, "{}: {}", kFallbackWriteError, written.error().error.display());
    return std::unexpected(
        TokenStoreError::wrap(std::move(written.error().error), kFallbackWriteError));
  }
  return {};
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TokenStoreError>>
load_key_record() {
  HomeLook secure = look_in_secure_store(std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  if (secure.bytes) co_return std::move(secure.bytes);

  auto path = fallback_path(/*create=*/false);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Nothing there: no lock file is made just to find that out.
  std::error_code ignored;
  if (std::filesystem::symlink_status(*path, ignored).type() == std::filesystem::file_type::not_found) {
    co_return std::nullopt;
  }
  auto locked = co_await lock_file(*path);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto look = look_in_fallback_file();
  if (!look) co_return std::unexpected(std::move(look.error()));
  co_return std::move(look->bytes);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TokenStoreError>> save_key_record(
    std::vector<std::uint8_t> record) {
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
  auto locked = co_await lock_file(*path);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  if (auto written = write_fallback_file(record); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  co_return record;
}

}  // namespace kiln_credential

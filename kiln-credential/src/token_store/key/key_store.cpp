// Where the encryption key record lives: the choice of home, the secure
// store's entry, one look or one write in each home, and loading and saving
// a record (key_store.hpp, key_homes.hpp). The key phase, built on these, is
// in key_phase.cpp.

#include "kiln_credential/key_store.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_log.hpp"
#include "files/replace_file.hpp"
#include "key/key_file.hpp"
#include "key/key_homes.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

constexpr std::string_view kFallbackPathError = "Failed to make fallback path";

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

std::expected<std::filesystem::path, TokenStoreError> fallback_path(PathCreation creation) {
  auto path = fallback_key_path(kKeyName, creation);
  if (path) return path;
  return std::unexpected(log_and_wrap(kLevelFailure, std::move(path.error()), kFallbackPathError));
}

HomeLook::~HomeLook() {
  if (bytes) wipe(*bytes);
}

std::string describe_home(KeyHome home) {
  if (home == KeyHome::kSecureStore) return "the secure store";
  auto path = fallback_key_path(kKeyName, PathCreation::kLookUp);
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
  if (secret.error().kind() != SecureStoreError::Kind::kNoEntry) look.failure = std::move(secret.error());
  return look;
}

std::expected<HomeLook, TokenStoreError> look_in_fallback_file() {
  auto path = fallback_path(PathCreation::kLookUp);
  if (!path) return pass_up(path);
  auto bytes = read_key_file(*path);
  if (!bytes) {
    return std::unexpected(log_and_wrap(kLevelFailure, std::move(bytes.error()), kFallbackReadError));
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
  auto path = fallback_path(PathCreation::kCreate);
  if (!path) return pass_up(path);
  if (auto written = replace_file(*path, record); !written) {
    return std::unexpected(log_and_wrap(kLevelFailure, std::move(written.error().error), kFallbackWriteError));
  }
  return {};
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TokenStoreError>>
load_key_record() {
  HomeLook secure = look_in_secure_store(std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  if (secure.bytes) co_return std::move(secure.bytes);

  auto path = fallback_path(PathCreation::kLookUp);
  if (!path) co_return pass_up(path);
  // Nothing there: no lock file is made just to find that out.
  std::error_code ignored;
  if (std::filesystem::symlink_status(*path, ignored).type() == std::filesystem::file_type::not_found) {
    co_return std::nullopt;
  }
  LockLedger ledger;
  LockMark file_mark = ledger.enter(LockRank::kKeyFileLock);
  auto locked = co_await lock_file(*path);
  if (!locked) co_return pass_up(locked);
  auto look = look_in_fallback_file();
  if (!look) co_return pass_up(look);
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
  auto path = fallback_path(PathCreation::kCreate);
  if (!path) co_return pass_up(path);
  LockLedger ledger;
  LockMark file_mark = ledger.enter(LockRank::kKeyFileLock);
  auto locked = co_await lock_file(*path);
  if (!locked) co_return pass_up(locked);
  if (auto written = write_fallback_file(record); !written) {
    co_return pass_up(written);
  }
  co_return record;
}

}  // namespace kiln_credential

// Where the encryption key record lives: the choice of home, the secure
// store's entry, and one look or one write in each home (key_store.hpp,
// key_homes.hpp). The key phase, built on these, is in key_phase.cpp.

#include "kiln_credential/key_store.hpp"

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/named_file.hpp"
#include "common/store_log.hpp"
#include "common/store_state.hpp"
#include "files/replace_file.hpp"
#include "key/key_file.hpp"
#include "key/key_homes.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

// Finds, reads and writes the stored key record in its two homes, the secure store and the
// fallback file. A look turns what a home answers into a HomeLook: a state, a record when one was
// decoded, and otherwise text or errors that explain its absence. Both looks send the bytes they
// find through the same record check. The choice of home, the secure store's entry and the client
// that makes it are shared by the whole process through store_state(). Writing here covers the
// fallback file alone and relies on the caller already holding its lock files.
constexpr std::string_view kFallbackPathError = "Failed to make fallback path";

// What a secure-store failure says about the home: "no entry" is an answer;
// a store that could not be asked may hold anything; one that answered and
// failed withholds what it holds (a locked collection, a refused call); more
// than one item is not a record this store can use.
HomeState state_of(const SecureStoreError& error) {
  // There is no default case, so a compiler that warns about unhandled enumerators points out a
  // new kind; the kinds that break end as unreachable.
  switch (error.kind()) {
    case SecureStoreError::Kind::kNoEntry: return HomeState::kNone;
    case SecureStoreError::Kind::kPlatformFailure: return HomeState::kLocked;
    case SecureStoreError::Kind::kAmbiguous: return HomeState::kDamaged;
    case SecureStoreError::Kind::kNoStorageAccess:
    case SecureStoreError::Kind::kAttributeTooLong:
    case SecureStoreError::Kind::kAttributeInvalid:
    case SecureStoreError::Kind::kBadEncoding: break;
  }
  return HomeState::kUnreachable;
}

HomeState state_of(KeyFileProblem problem) {
  switch (problem) {
    case KeyFileProblem::kLinked: return HomeState::kLinked;
    case KeyFileProblem::kForeign: return HomeState::kForeign;
    case KeyFileProblem::kDamaged: break;
  }
  return HomeState::kDamaged;
}

// The look at a home that handed over `bytes`: its record, or damaged.
HomeLook look_at_record(std::span<const std::uint8_t> bytes, KeyHome home) {
  HomeLook look;
  auto record = decode_usable_record(bytes, home);
  if (!record) {
    look.state = HomeState::kDamaged;
    // decode_usable_record has already logged this error, so it is only carried along here.
    look.problem = std::move(record.error());
    return look;
  }
  look.state = HomeState::kRecord;
  look.record = std::move(*record);
  return look;
}

}  // namespace

std::expected<std::filesystem::path, TokenStoreError> fallback_path(PathCreation creation) {
  auto path = fallback_key_path(kKeyName, creation);
  if (path) return path;
  // The failure is logged here once, which is why callers pass it up without logging it again.
  return std::unexpected(log_and_wrap(kLevelFailure, std::move(path.error()), kFallbackPathError));
}

StoreErrorCode code_of_secure_store_failure(const SecureStoreError& error) {
  // Going through state_of keeps the error code in step with the state a look reports: kAmbiguous
  // becomes kDamaged and then kKeyRefused, in both places.
  switch (state_of(error)) {
    case HomeState::kLocked: return StoreErrorCode::kKeyringLocked;
    case HomeState::kDamaged: return StoreErrorCode::kKeyRefused;
    case HomeState::kNone: return StoreErrorCode::kNotFound;
    default: return StoreErrorCode::kKeyringUnreachable;
  }
}

std::string describe_home(KeyHome home) {
  if (home == KeyHome::kSecureStore) return "the secure store";
  // This text goes into error messages, so the path is looked up without creating anything, and a
  // failed lookup gives a vaguer name instead of a second error.
  auto path = fallback_key_path(kKeyName, PathCreation::kLookUp);
  return path ? fmt::format("the fallback file \"{}\"", path->string()) : std::string("the fallback file");
}

bool use_secure_store() {
  // The process-wide switch is asked before the environment, so once it is set, KILN_AUTH_STORE
  // can no longer select the secure store.
  if (store_state().fallback_only.load(std::memory_order_acquire)) return false;
  const auto setting = kiln_base::read_env("KILN_AUTH_STORE");
  // Only the exact value "fallback" turns the secure store off; an unset variable, or another
  // spelling such as "Fallback", leaves it selected.
  return !(setting && *setting == "fallback");
}

void switch_to_fallback_file() { store_state().fallback_only.store(true, std::memory_order_release); }

std::expected<SecureStoreEntry*, TokenStoreError> secure_store_entry() {
  SecureStoreEntrySlot& slot = store_state().secure_store;
  std::lock_guard lock(slot.lock);
  if (!slot.attempted) {
    // Set before the attempt, so a failed creation is neither retried nor logged again; later
    // calls find no entry and return the same error.
    slot.attempted = true;
    SecureStoreClient& client = slot.client ? *slot.client : platform_secure_store_client();
    auto entry = client.create_entry(kKeyName, kSecureStoreService, kSecureStoreUser);
    if (entry) {
      slot.entry = std::move(*entry);
    } else {
      store_log(kLevelFailure, "{}: {}", kPlainTextWarning, entry.error().display());
    }
  }
  if (!slot.entry) {
    return std::unexpected(
        TokenStoreError::from_message(kPlainTextWarning).with_code(StoreErrorCode::kKeyringUnreachable));
  }
  // The slot keeps ownership. The pointer is valid until reset_secure_store_entry destroys the
  // entry, and the lock is not held while the caller uses it.
  return slot.entry.get();
}

void reset_secure_store_entry(SecureStoreClient* client) {
  StoreState& state = store_state();
  state.fallback_only.store(false);
  SecureStoreEntrySlot& slot = state.secure_store;
  std::lock_guard lock(slot.lock);
  // Clearing this flag together with the entry makes the next secure_store_entry call create a new
  // one, with the given client or, for null, the platform's.
  slot.attempted = false;
  slot.entry.reset();
  slot.client = client;
}

HomeLook look_in_secure_store(SecureStoreDeadline deadline) {
  HomeLook look;
  if (!use_secure_store()) {
    look.state = HomeState::kNotAsked;
    // When both reasons apply, the process's own switch is the one reported.
    look.absence = store_state().fallback_only.load()
                       ? "the secure store: not asked, as this process keeps its key in the fallback file"
                       : "the secure store: not asked, as KILN_AUTH_STORE is \"fallback\"";
    return look;
  }
  auto entry = secure_store_entry();
  if (!entry) {
    look.state = HomeState::kUnreachable;
    look.absence = fmt::format("the secure store: {}", entry.error().display());
    return look;
  }
  auto secret = (*entry)->get_secret(deadline);
  if (secret) {
    look = look_at_record(*secret, KeyHome::kSecureStore);
    // The raw bytes are wiped whether or not they decoded to a usable record.
    wipe(*secret);
    return look;
  }
  store_log(kLevelNotice, "Failed to load secret from secure store {}: {}", kKeyName,
            secret.error().display());
  look.state = state_of(secret.error());
  look.absence = fmt::format("the secure store: {}", secret.error().display());
  // Of the secure store's errors, only kAmbiguous maps to kDamaged, so this branch handles several
  // items where one is expected. Nothing is deleted, as the code cannot tell which item is the
  // right one.
  if (look.state == HomeState::kDamaged) {
    auto message = fmt::format(
        "The encryption key in the secure store is not one record: {}. It is left as it is; remove "
        "the extra items with the keyring's own tools",
        secret.error().display());
    look.problem = log_and_fail(message, StoreErrorCode::kKeyRefused);
  }
  // The error is moved out last because the steps above still read it. "No entry" is a plain
  // answer, so it leaves failure unset.
  if (secret.error().kind() != SecureStoreError::Kind::kNoEntry) look.failure = std::move(secret.error());
  return look;
}

std::expected<HomeLook, TokenStoreError> look_in_fallback_file() {
  auto path = fallback_path(PathCreation::kLookUp);
  // Only a path that cannot be determined fails the call; a file that is there but refused comes
  // back as a look with a problem, so the caller can still weigh it against the other home.
  if (!path) return pass_up(path);
  auto bytes = read_key_file(*path);
  HomeLook look;
  if (!bytes) {
    look.state = state_of(bytes.error().problem);
    // The text is formatted before the next statement moves the error away.
    look.absence = fmt::format("the fallback file {}", bytes.error().error.display());
    look.problem = log_and_wrap(kLevelFailure, std::move(bytes.error().error), kFallbackReadError)
                       .with_code(StoreErrorCode::kKeyRefused);
    return look;
  }
  // No file is an ordinary answer: the state keeps its initial value and no problem is set.
  if (!*bytes) {
    look.absence = fmt::format("the fallback file \"{}\": not present", path->string());
    return look;
  }
  return look_at_record(**bytes, KeyHome::kFallbackFile);
}

std::expected<void, TokenStoreError> write_fallback_file(std::span<const std::uint8_t> record) {
  // The folder is there: its lock files are held. One removed since then is
  // not made again, so the replace fails instead of filing beside no lock.
  auto path = fallback_path(PathCreation::kLookUp);
  if (!path) return pass_up(path);
  if (auto written = replace_file(*path, record); !written) {
    // A refused target is named in its error already.
    const bool refused = written.error().step == ReplaceStep::kCheckTarget;
    if (refused) {
      return std::unexpected(
          log_and_wrap(kLevelFailure, std::move(written.error().error), kFallbackWriteError)
              .with_code(StoreErrorCode::kFileRefused));
    }
    // Other failing steps do not name the file themselves, so the path is added here, and the code
    // tells an I/O failure from a refused target.
    return std::unexpected(
        log_and_wrap(kLevelFailure, naming_file(*path, std::move(written.error().error)), kFallbackWriteError)
            .with_code(StoreErrorCode::kIo));
  }
  return {};
}

}  // namespace kiln_credential

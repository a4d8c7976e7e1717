// The fallback key file on POSIX: only its owner may read or write it, and a
// key file that someone else could know or control is never used; and a
// store folder removed while a seed holds its lock files (POSIX lets a
// folder go while files in it are open; Windows does not) is not made again.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/key_phase_fixture.hpp"
#include "key/key_phase.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using KeyPhasePosixTest = testing::KeyPhaseTest;

std::vector<std::uint8_t> record_bytes(std::uint32_t counter, std::uint8_t fill) {
  return encode_key_record(KeyRecord(counter, std::vector<std::uint8_t>(32, fill)));
}

TEST_F(KeyPhasePosixTest, TheFallbackKeyFileIsOnlyItsOwners) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  EXPECT_EQ(reserve().counter, 1u);
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each case puts something in the key file's place; the seed must fail at
// once, name the file, say what is wrong, and leave everything as it was.
TEST_F(KeyPhasePosixTest, KeyFileThatCannotBeTrustedIsRefused) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  const std::string map = "remotes = []\n# keep\n";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* says;
  };
  const auto with_mode = [this](mode_t mode) {
    return [this, mode](const std::filesystem::path& path) {
      write_key_file(record_bytes(3, 0x33));
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"mode 0640", with_mode(0640), "other users may read or change it (mode 0640"},
      {"mode 0644", with_mode(0644), "other users may read or change it (mode 0644"},
      {"mode 0604", with_mode(0604), "other users may read or change it (mode 0604"},
      {"mode 0620", with_mode(0620), "other users may read or change it (mode 0620"},
      {"FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is a FIFO, not a key file"},
      {"symbolic link loop",
       [](const std::filesystem::path& path) { std::filesystem::create_symlink(path, path); },
       "is a symbolic link to \""},
      {"dangling symbolic link",
       [](const std::filesystem::path& path) {
         std::filesystem::create_symlink(path.parent_path() / "nowhere", path);
       },
       "is a symbolic link to \""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    reset_key_state_for_testing(&store_);
    std::filesystem::remove(key_file());
    kiln_testing::write_file(token_map(), map);
    row.make(key_file());
    const auto started = std::chrono::steady_clock::now();

    auto reserved = kiln_testing::run(reserve_sealing_key());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(reserved.has_value());
    const std::string text = reserved.error().display();
    EXPECT_TRUE(
        text.starts_with("Failed to read secret from fallback path: \"" + key_file().string() + "\": "))
        << text;
    EXPECT_NE(text.find(row.says), std::string::npos) << text;
    EXPECT_EQ(kiln_testing::read_file(token_map()), map);
    EXPECT_FALSE(std::filesystem::exists(base_.path() / "sec-kiln_encryption_key.tmp"));
  }
  EXPECT_EQ(store_.reads + store_.writes, 0);
}

// A key file owned by another user is refused unless that user owns the
// store's folder too (root seeding into a user's store). Needs root to make
// files of other owners.
TEST_F(KeyPhasePosixTest, KeyFileOfAnotherOwnerIsUsedOnlyInThatOwnersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  constexpr uid_t kOther = 4242;

  write_key_file(record_bytes(3, 0x33));
  ASSERT_EQ(::chown(key_file().c_str(), kOther, kOther), 0);
  auto refused = kiln_testing::run(reserve_sealing_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find(
                "it belongs to uid 4242, neither to this user (uid 0) nor to the owner of its directory"),
            std::string::npos)
      << refused.error().display();

  ASSERT_EQ(::chown(base_.path().c_str(), kOther, kOther), 0);
  reset_key_state_for_testing(&store_);
  EXPECT_EQ(reserve().counter, 3u);
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The writers run under lock files in the store's folder: a folder removed
// meanwhile is not made again, so nothing is filed beside no lock, whether
// the seed would make a new key or advance the one it found.
TEST_F(KeyPhasePosixTest, AFolderRemovedUnderTheLocksIsNotMadeAgainByTheWriters) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  for (const bool key_found : {false, true}) {
    SCOPED_TRACE(key_found ? "a key found" : "a new key");
    std::filesystem::create_directories(base_.path());
    if (key_found) write_key_file(record_bytes(7, 0x5A));
    LockLedger ledger;
    auto held = kiln_testing::run(hold_store_for_seed(ledger));
    ASSERT_TRUE(held.has_value()) << held.error().display();
    std::filesystem::remove_all(base_.path());

    auto reserved = reserve_key(std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
    ASSERT_FALSE(reserved.has_value());
    EXPECT_NE(reserved.error().display().find("No such file or directory"), std::string::npos)
        << reserved.error().display();
    EXPECT_FALSE(std::filesystem::exists(base_.path()));
  }
}

}  // namespace
}  // namespace kiln_credential

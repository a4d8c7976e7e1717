// POSIX half of store_folder.hpp: the folder's mode, and its group's members.

#include "paths/store_folder.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/store_log.hpp"

namespace kiln_credential {
namespace {

// True when the group `gid` can hold nobody but the user `owner`: it is the
// owner's primary group and lists no other member.
bool owners_own_group(gid_t gid, uid_t owner) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when it has no limit to suggest; the size is then 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd user {};
  struct passwd* found_user = nullptr;
  // An unknown user is not an error to `getpwuid_r`: it returns 0 and a null result, so both are
  // tested. Either way the group counts as shared.
  if (::getpwuid_r(owner, &user, buffer.data(), buffer.size(), &found_user) != 0 || found_user == nullptr) {
    return false;
  }
  if (user.pw_gid != gid) return false;
  const std::string owner_name = user.pw_name;

  size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> group_buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct group group {};
  struct group* found_group = nullptr;
  // ERANGE means the group's entry did not fit. The buffer grows fourfold each time, 16384 to
  // 65536 and so on; if no attempt fits, `found_group` stays null and the answer is false.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int result = ::getgrgid_r(gid, &group, group_buffer.data(), group_buffer.size(), &found_group);
    if (result != ERANGE) break;
    group_buffer.resize(group_buffer.size() * 4);
  }
  if (found_group == nullptr) return false;
  // The list may name the owner as well; only a different name makes the group shared.
  for (char** member = group.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (owner_name != *member) return false;
  }
  return true;
}

}  // namespace

std::expected<void, TokenStoreError> check_store_folder(const std::filesystem::path& folder) {
  const std::filesystem::path& examined = folder.empty() ? std::filesystem::path(".") : folder;
  struct stat info {};
  if (::stat(examined.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};

  std::string who;
  // Write access for others is tested first, since no group can excuse it. Mode 0777 is refused
  // here without a group lookup, while 0775 passes if the group is the owner's own.
  if ((info.st_mode & S_IWOTH) != 0) {
    who = "every user";
  } else if ((info.st_mode & S_IWGRP) != 0 && !owners_own_group(info.st_gid, info.st_uid)) {
    who = fmt::format("the members of its group (gid {})", info.st_gid);
  } else {
    return {};
  }
  // The mask 07777 drops the file type bits, so a folder's st_mode of 040775 is shown as 0775.
  auto message = fmt::format(
      "The store folder \"{}\" may be changed by {} (mode {:04o}, owner uid {}): whoever can write it "
      "can replace tokens.toml or plant files in it, so nothing is read from or written to it. Make it "
      "private with chmod 700 \"{}\" (or set KILN_AUTH_PATH to a private folder)",
      examined.string(), who, info.st_mode & 07777, info.st_uid, examined.string());
  return std::unexpected(log_and_fail(message, StoreErrorCode::kFileRefused));
}

std::optional<std::string> store_file_problem(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Stricter than the folder check: group write is reported even for the owner's own group, so
  // mode 0664 is a problem and 0644 is not.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  return fmt::format("\"{}\" may be changed by {} (mode {:04o}); make it private with chmod 600 \"{}\"",
                     path.string(), (info.st_mode & S_IWOTH) != 0 ? "every user" : "the members of its group",
                     info.st_mode & 07777, path.string());
}

}  // namespace kiln_credential

// read_token: seeds a token into a store of its own, reads it back to its
// plain text, finds it in the store's listing and removes it, as a kiln tool
// without an asio runtime of its own would.
//
//   read_token <remote> <identity> <token>
//
// The store is a new folder under the system's temporary folder, chosen
// through KILN_AUTH_PATH, with the key in its fallback file
// (KILN_AUTH_STORE=fallback), so the user's own store and keyring are never
// touched; the folder is removed at the end. Writes the token read back to
// standard output and what it did to standard error; exits 0 only when the
// token read back is the one seeded, a user with nothing filed is told so,
// the listing shows the token (and opens it), and after its removal nothing
// is filed and nothing is left to remove.

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "kiln_base/environment.hpp"
#include "kiln_credential/tokens.hpp"

namespace {

// A new folder only this user may enter, or an empty path.
std::filesystem::path make_private_folder() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path folder = base / ("read_token-" + std::to_string(random()));
    if (!std::filesystem::create_directory(folder, error)) continue;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    if (!error) return folder;
    std::filesystem::remove(folder, error);
  }
  return {};
}

int run(std::string_view remote, std::string_view identity, std::string_view token) {
  auto seeded = kiln_credential::seed_identity_token_blocking(remote, identity, token, {});
  if (!seeded) {
    std::fprintf(stderr, "read_token: seed failed: %s\n", seeded.error().display().c_str());
    return 1;
  }

  auto text = kiln_credential::read_identity_token_blocking(remote, identity);
  if (!text) {
    std::fprintf(stderr, "read_token: read failed: %s\n", text.error().display().c_str());
    return 1;
  }
  std::fwrite(text->view().data(), 1, text->view().size(), stdout);
  std::fputc('\n', stdout);
  if (text->view() != token) {
    std::fputs("read_token: the token read back is not the one seeded\n", stderr);
    return 1;
  }

  // A user with nothing filed under the remote is an answer, not a failure.
  auto nobody = kiln_credential::read_identity_token_blocking(remote, "nobody@example.com");
  if (nobody || !nobody.error().is_not_found()) {
    std::fputs("read_token: a user with no token was not reported as not found\n", stderr);
    return 1;
  }

  // The listing shows the token without its text, and that it opens.
  auto listing = kiln_credential::list_identity_tokens_blocking();
  if (!listing) {
    std::fprintf(stderr, "read_token: list failed: %s\n", listing.error().display().c_str());
    return 1;
  }
  if (listing->tokens.size() != 1 || listing->tokens[0].user_id != identity || !listing->tokens[0].opens) {
    std::fputs("read_token: the listing does not show the one token seeded, opening\n", stderr);
    return 1;
  }

  // Removed, it is gone, and a second removal finds nothing.
  if (auto removed = kiln_credential::remove_identity_token_blocking(remote, identity); !removed) {
    std::fprintf(stderr, "read_token: remove failed: %s\n", removed.error().display().c_str());
    return 1;
  }
  auto gone = kiln_credential::read_identity_token_blocking(remote, identity);
  auto again = kiln_credential::remove_identity_token_blocking(remote, identity);
  if (gone || gone.error().code() != kiln_credential::StoreErrorCode::kNotFound || again ||
      again.error().code() != kiln_credential::StoreErrorCode::kNotFound) {
    std::fputs("read_token: the removed token is still found\n", stderr);
    return 1;
  }
  std::fprintf(stderr,
               "read_token: read back the token of %.*s under '%.*s' (%zu bytes), listed and removed it\n",
               static_cast<int>(identity.size()), identity.data(), static_cast<int>(remote.size()),
               remote.data(), text->view().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: read_token <remote> <identity> <token>\n", stderr);
    return 2;
  }
  const std::filesystem::path store = make_private_folder();
  if (store.empty()) {
    std::fputs("read_token: cannot make a temporary store folder\n", stderr);
    return 1;
  }
  if (!kiln_base::set_env("KILN_AUTH_PATH", store.string()) ||
      !kiln_base::set_env("KILN_AUTH_STORE", "fallback")) {
    std::fputs("read_token: cannot select the temporary store\n", stderr);
    std::error_code ignored;
    std::filesystem::remove_all(store, ignored);
    return 1;
  }
  const int status = run(argv[1], argv[2], argv[3]);
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  return status;
}

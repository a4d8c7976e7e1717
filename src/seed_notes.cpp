// The notes after credprime's success line.

#include "seed_notes.hpp"

#include <fmt/format.h>

#include "kiln_credential/key_store.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/token_lookup.hpp"

namespace credprime {

// Turns what a successful seed reported into sentences that main prints after its success line.
// The conditions are tested independently, so one seed can yield several notes or none. Text is
// returned raw: main adds the prefix and line feed and escapes control characters.
std::vector<std::string> seed_notes(const kiln_credential::SeedNotes& notes, std::string_view remote) {
  std::vector<std::string> lines;
  if (notes.key_in_fallback_file_because) {
    auto path =
        kiln_credential::fallback_key_path(kiln_credential::kKeyName, kiln_credential::PathCreation::kLookUp);
    // Failing to work out the path doesn't drop the note; it only makes the location less exact.
    const std::string where =
        path ? fmt::format("\"{}\"", path->string()) : std::string("beside tokens.toml");
    lines.push_back(fmt::format(
        "the store's new encryption key is in the fallback file {}, protected only by the file's "
        "permissions, not in the keyring, because {}. Later seeds keep using that file; to keep the key "
        "in the keyring instead, move the store away and seed again where the keyring can be used",
        where, *notes.key_in_fallback_file_because));
  }
  // Already a whole sentence, so it goes out unchanged, unlike the reason spliced in after
  // "because" above.
  if (notes.counter_skipped) lines.push_back(*notes.counter_skipped);
  if (notes.no_root_domain) {
    lines.push_back(fmt::format(
        "'{}' is not a URL with a host, so no root domain was filed with the token; if that was not "
        "meant, give auth_url as a URL first (such as https://auth.example.com/) and the repository "
        "second",
        kiln_credential::trim_trailing_slashes(remote)));
  }
  return lines;
}

}  // namespace credprime

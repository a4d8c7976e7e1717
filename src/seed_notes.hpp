#pragma once
// The lines credprime writes after its success line: what a successful seed
// did that its user should know.

#include <string>
#include <string_view>
#include <vector>

#include "kiln_credential/seed.hpp"

namespace credprime {

// One sentence per note, in a fixed order: the key went to the fallback file
// (why, and where the file is), the counter was moved on, the remote has no
// root domain (naming `remote` as filed).
[[nodiscard]] std::vector<std::string> seed_notes(const kiln_credential::SeedNotes& notes,
                                                  std::string_view remote);

}  // namespace credprime

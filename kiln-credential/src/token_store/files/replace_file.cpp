// What both halves of replace_file.hpp share: which names are the temporary
// files of a target.

#include "files/replace_file.hpp"

#include <algorithm>
#include <string_view>

namespace kiln_credential {
namespace {

// The POSIX half spells this infix out again in its mkostemp pattern; if the two differed,
// leftovers would no longer be recognised.
constexpr std::string_view kTemporaryInfix = ".tmp-";
// mkostemp's six X, and the six characters the Windows half picks likewise.
constexpr std::size_t kTemporarySuffixLength = 6;

// Explicit ASCII ranges keep the answer independent of the locale, and the template accepts both
// char and Windows' wchar_t.
template <typename Char>
bool is_letter_or_digit(Char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::filesystem::path::string_type temporary_name_prefix(
    std::basic_string_view<std::filesystem::path::value_type> target_name) {
  std::filesystem::path::string_type prefix;
  // Without this, an empty target would give the prefix ".tmp-", and a file named ".tmp-abc123"
  // would count as its leftover.
  if (target_name.empty()) return prefix;
  prefix.reserve(target_name.size() + kTemporaryInfix.size());
  prefix.append(target_name);
  for (const char c : kTemporaryInfix) prefix += static_cast<std::filesystem::path::value_type>(c);
  return prefix;
}

bool is_temporary_name(std::basic_string_view<std::filesystem::path::value_type> prefix,
                       std::basic_string_view<std::filesystem::path::value_type> name) {
  // For "tokens.toml" the prefix has 16 characters, so only names of 22 go on:
  // "tokens.toml.tmp-a1B2c3" passes, one more letter fails. The exact length also keeps the
  // iterator arithmetic below within the name.
  if (prefix.empty() || name.size() != prefix.size() + kTemporarySuffixLength) return false;
  if (!name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](auto c) { return is_letter_or_digit(c); });
}

bool is_temporary_name_of(const std::filesystem::path& target_name, const std::filesystem::path& name) {
  return is_temporary_name(temporary_name_prefix(target_name.native()), name.native());
}

}  // namespace kiln_credential

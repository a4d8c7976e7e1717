// What both halves of replace_file.hpp share: which names are the temporary
// files of a target.

#include "files/replace_file.hpp"

#include <algorithm>
#include <string_view>

namespace kiln_credential {
namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
// mkostemp's six X, and the six characters the Windows half picks likewise.
constexpr std::size_t kTemporarySuffixLength = 6;

template <typename Char>
bool is_letter_or_digit(Char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_temporary_name_of(const std::filesystem::path& target_name, const std::filesystem::path& name) {
  const auto& text = name.native();
  auto prefix = target_name.native();
  for (const char c : kTemporaryInfix) prefix += static_cast<std::filesystem::path::value_type>(c);
  if (target_name.empty() || text.size() != prefix.size() + kTemporarySuffixLength) return false;
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](auto c) { return is_letter_or_digit(c); });
}

}  // namespace kiln_credential

// Tests of the domain-to-ASCII step: the ASCII shortcut, which skips the
// IDNA library, must agree with that library on every input it takes; and
// the library's DNS-oriented checks that URLs do not apply stay off.

#include "url/host.hpp"
#include "url/idna.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kiln_url::detail::domain_to_ascii;
using kiln_url::detail::unicode_domain_to_ascii;

// A domain may not hold these after conversion, whatever the IDNA step
// allowed: C0 controls, space, DEL and # % / : < > ? @ [ \ ] ^ |.
bool holds_forbidden_domain_code_point(std::string_view domain) {
  for (const char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The result of the full processing: the IDNA library, then the checks
// every domain must pass.
std::optional<std::string> through_the_library(std::string_view domain) {
  std::optional<std::string> result = unicode_domain_to_ascii(domain);
  if (!result || result->empty() || holds_forbidden_domain_code_point(*result)) {
    return std::nullopt;
  }
  return result;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      out += "\\x" + std::string(1, "0123456789ABCDEF"[byte >> 4]) + "0123456789ABCDEF"[byte & 0xF];
    }
  }
  return out;
}

TEST(IdnaTest, AsciiShortcutAgreesWithTheLibraryOnEveryAsciiCharacter) {
  std::vector<std::string> inputs;
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string c(1, static_cast<char>(byte));
    // Inside a label, as a whole label, at the edges of a label, and
    // doubled next to the dots.
    for (const std::string& input : {"a" + c + "b.example", c, "x." + c, c + "x.example",
                                     "example." + c + "x", c + "." + c, "xn" + c + "-a", "x" + c + "--a"}) {
      inputs.push_back(input);
    }
  }
  const std::string long_label(70, 'a');
  for (const std::string& input : std::vector<std::string>{
           "EXAMPLE.COM", "Example.Com.", ".", "..", "a..b", ".a", "-a.b-", "ab--cd.example", "a-.-b",
           "xn.example", "xn-.example", "x-n--a.example", "zz--a.example", long_label + ".example",
           std::string(300, 'a') + ".com", "a.b.c.d.e.f.g.h", "1.2.3.example", "localhost"}) {
    inputs.push_back(input);
  }

  for (const std::string& input : inputs) {
    SCOPED_TRACE(printable(input));
    const std::optional<std::string> shortcut = domain_to_ascii(input);
    const std::optional<std::string> library = through_the_library(input);
    ASSERT_EQ(shortcut.has_value(), library.has_value());
    if (shortcut) {
      EXPECT_EQ(*shortcut, *library);
    }
  }
}

TEST(IdnaTest, LeavesDnsLengthAndHyphenRulesToOthers) {
  struct Case {
    std::string name;
    std::string input;
  };
  const std::string u_umlaut = "\xC3\xBC";
  const Case cases[] = {
      {"label longer than 63 bytes", u_umlaut + std::string(70, 'a') + ".example"},
      {"name longer than 253 bytes", u_umlaut + "." + std::string(300, 'a') + ".example"},
      {"empty label", u_umlaut + "..example"},
      {"leading hyphen", "-" + u_umlaut + ".example"},
      {"trailing hyphen", u_umlaut + "-.example"},
      {"hyphens in third and fourth place", "ab--" + u_umlaut + ".example"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> ascii = domain_to_ascii(row.input);
    ASSERT_TRUE(ascii.has_value());
    EXPECT_NE(ascii->find("xn--"), std::string::npos);
  }
}

TEST(IdnaTest, RejectsWhatTheLibraryFlags) {
  struct Case {
    std::string_view name;
    std::string_view input;
  };
  const Case cases[] = {
      {"invalid Punycode", "xn--a.example"},
      {"replacement character",
       "a\xEF\xBF\xBD"
       "b.example"},
      {"maps to nothing", "\xC2\xAD"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(domain_to_ascii(row.input).has_value());
  }
}

}  // namespace

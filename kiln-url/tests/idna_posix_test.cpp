// The IDNA checks that only the POSIX build's library (ICU) is relied on to
// make: a zero-width joiner or non-joiner outside the context that allows
// it, and a domain that mixes a right-to-left label with one that starts
// with a digit. The Windows IDN functions under Wine, where the Windows
// build is tested, accept both.

#include "url/host.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using kiln_url::detail::domain_to_ascii;

TEST(IdnaPosixTest, RejectsJoinersOutOfContextAndMixedDirectionDomains) {
  struct Case {
    std::string_view name;
    std::string_view input;
  };
  const Case cases[] = {
      {"joiner without context",
       "a\xE2\x80\x8C"
       "b.example"},
      {"right-to-left label mixed with a digit-led one", "0a.\xD7\x90"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(domain_to_ascii(row.input).has_value());
  }
}

}  // namespace

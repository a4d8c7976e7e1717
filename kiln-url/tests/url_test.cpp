// Tests of the URL parser: the web-platform conformance data (every
// parsing case of urltestdata.json, toascii.json and IdnaTestV2.json, with
// the known failures listed in data/known_failures.txt), then the parts of
// the API that data does not reach: host kinds, absent versus empty
// components, and input that is not valid UTF-8.
//
// About 400 lines: the conformance run, its known-failures check, and the
// API cases that the data does not reach.

#include "kiln_url/url.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader.hpp"

namespace {

using kiln_url::HostKind;
using kiln_url::parse_url;
using kiln_url::Url;
using kiln_url_testing::JsonReader;
using kiln_url_testing::JsonValue;

std::string data_path(std::string_view name) {
  return std::string(KILN_URL_TEST_DATA_DIR) + "/" + std::string(name);
}

JsonValue load_json(std::string_view name) {
  std::ifstream file(data_path(name), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  std::optional<JsonValue> value = JsonReader(text).read_document();
  if (!value || value->kind != JsonValue::Kind::kArray) {
    ADD_FAILURE() << "could not read " << name;
    return {};
  }
  return std::move(*value);
}

// Inputs shown in failure messages: printable ASCII as it is, everything
// else as \xNN, so that control characters and broken UTF-8 stay visible.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
  }
  return out;
}

// The cases that are allowed to fail, keyed by data file and input. Each
// line of known_failures.txt is: file, TAB, the input as a JSON string,
// TAB, the reason. Lines starting with "#" are comments.
std::map<std::pair<std::string, std::string>, std::string> load_known_failures() {
  std::map<std::pair<std::string, std::string>, std::string> known;
  std::ifstream file(data_path(KILN_URL_KNOWN_FAILURES));
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab = line.find('\t', first_tab + 1);
    if (first_tab == std::string::npos || second_tab == std::string::npos) {
      ADD_FAILURE() << "malformed known-failure line: " << line;
      continue;
    }
    const std::string json_input = line.substr(first_tab + 1, second_tab - first_tab - 1);
    std::optional<JsonValue> input = JsonReader(json_input).read_document();
    if (!input || input->kind != JsonValue::Kind::kString) {
      ADD_FAILURE() << "malformed known-failure input: " << line;
      continue;
    }
    known[{line.substr(0, first_tab), input->text}] = line.substr(second_tab + 1);
  }
  return known;
}

// Runs the cases of one data file and reports each mismatch, except those
// listed as known failures; a listed case that passes is reported too, so
// the list only ever shrinks.
class ConformanceRun {
 public:
  explicit ConformanceRun(std::string file) : file_(std::move(file)), known_(load_known_failures()) {}

  void report(const std::string& input, const std::vector<std::string>& problems) {
    ++cases_;
    const auto known = known_.find({file_, input});
    if (known != known_.end()) {
      ++known_failures_;
      EXPECT_FALSE(problems.empty()) << file_ << ": \"" << printable(input)
                                     << "\" is listed as a known failure but now passes";
      return;
    }
    if (problems.empty()) {
      return;
    }
    std::string message = file_ + ": \"" + printable(input) + "\"";
    for (const std::string& problem : problems) {
      message += "\n  " + problem;
    }
    ADD_FAILURE() << message;
  }

  [[nodiscard]] int cases() const { return cases_; }
  [[nodiscard]] int known_failures() const { return known_failures_; }

 private:
  std::string file_;
  std::map<std::pair<std::string, std::string>, std::string> known_;
  int cases_ = 0;
  int known_failures_ = 0;
};

void compare(std::vector<std::string>& problems, std::string_view what, std::string_view got,
             std::string_view expected) {
  if (got != expected) {
    problems.push_back(std::string(what) + ": got \"" + printable(got) + "\", expected \"" +
                       printable(expected) + "\"");
  }
}

// Parses like `new URL(input, base)` in a browser: the base string is
// parsed first, and a base that is not a URL makes the whole parse fail.
std::optional<Url> parse_with_base_text(const std::string& input, const JsonValue* base) {
  if (base == nullptr || base->kind != JsonValue::Kind::kString) {
    return parse_url(input);
  }
  const std::optional<Url> base_url = parse_url(base->text);
  if (!base_url) {
    return std::nullopt;
  }
  return parse_url(input, &*base_url);
}

std::vector<std::string> check_url_case(const JsonValue& entry) {
  std::vector<std::string> problems;
  const std::string& input = entry.find("input")->text;
  const std::optional<Url> url = parse_with_base_text(input, entry.find("base"));
  const JsonValue* failure = entry.find("failure");
  if (failure != nullptr && failure->boolean) {
    if (url) {
      problems.push_back("parsed as \"" + printable(url->href()) + "\" but must fail");
    }
    return problems;
  }
  if (!url) {
    problems.push_back("failed to parse, expected \"" + printable(entry.find("href")->text) + "\"");
    return problems;
  }
  const std::pair<const char*, std::string> getters[] = {
      {"href", url->href()},
      {"protocol", url->protocol()},
      {"username", std::string(url->username())},
      {"password", std::string(url->password())},
      {"host", url->host()},
      {"hostname", std::string(url->hostname())},
      {"port", url->port()},
      {"pathname", std::string(url->pathname())},
      {"search", url->search()},
      {"hash", url->hash()},
      {"origin", url->origin()},
  };
  for (const auto& [name, got] : getters) {
    const JsonValue* expected = entry.find(name);
    if (expected != nullptr) {
      compare(problems, name, got, expected->text);
    }
  }
  // The serialisation must read back as the same URL.
  const std::optional<Url> reparsed = parse_url(url->href());
  if (!reparsed) {
    problems.push_back("href \"" + printable(url->href()) + "\" does not parse again");
  } else {
    compare(problems, "href parsed again", reparsed->href(), url->href());
  }
  return problems;
}

// A host case as the browser suites run it: "https://" + input + "/x"
// either fails (no expected output) or has exactly the expected host.
std::vector<std::string> check_host_case(const std::string& input, const JsonValue& output) {
  std::vector<std::string> problems;
  const std::optional<Url> url = parse_url("https://" + input + "/x");
  if (output.kind == JsonValue::Kind::kNull) {
    if (url) {
      problems.push_back("parsed with host \"" + printable(url->hostname()) + "\" but must fail");
    }
    return problems;
  }
  if (!url) {
    problems.push_back("failed to parse, expected host \"" + printable(output.text) + "\"");
    return problems;
  }
  compare(problems, "host", url->host(), output.text);
  compare(problems, "hostname", url->hostname(), output.text);
  compare(problems, "pathname", url->pathname(), "/x");
  compare(problems, "href", url->href(), "https://" + output.text + "/x");
  return problems;
}

TEST(UrlConformanceTest, EveryParsingCaseOfUrlTestData) {
  const JsonValue data = load_json("urltestdata.json");
  ConformanceRun run("urltestdata.json");
  for (const JsonValue& entry : data.items) {
    if (entry.kind != JsonValue::Kind::kObject) {
      continue;  // a section comment
    }
    run.report(entry.find("input")->text, check_url_case(entry));
  }
  // The whole file was read: 866 cases between 111 comments.
  EXPECT_EQ(run.cases(), 866);
}

TEST(UrlConformanceTest, EveryCaseOfToAscii) {
  const JsonValue data = load_json("toascii.json");
  ConformanceRun run("toascii.json");
  for (const JsonValue& entry : data.items) {
    if (entry.kind != JsonValue::Kind::kObject) {
      continue;
    }
    const std::string& input = entry.find("input")->text;
    run.report(input, check_host_case(input, *entry.find("output")));
  }
  EXPECT_EQ(run.cases(), 47);
}

TEST(UrlConformanceTest, EveryCaseOfIdnaTestV2) {
  const JsonValue data = load_json("IdnaTestV2.json");
  ConformanceRun run("IdnaTestV2.json");
  for (const JsonValue& entry : data.items) {
    if (entry.kind != JsonValue::Kind::kObject) {
      continue;
    }
    const std::string& input = entry.find("input")->text;
    if (input.empty()) {
      continue;  // "https:///x" says nothing about IDNA
    }
    // Characters that end a host are percent-encoded so that the whole
    // input reaches the host parser.
    std::string host;
    for (const char c : input) {
      switch (c) {
        case ':': host += "%3A"; break;
        case '/': host += "%2F"; break;
        case '?': host += "%3F"; break;
        case '#': host += "%23"; break;
        case '\\': host += "%5C"; break;
        default: host.push_back(c);
      }
    }
    run.report(input, check_host_case(host, *entry.find("output")));
  }
  EXPECT_EQ(run.cases(), 2621);  // 2622 cases, one of them empty
}

// --- What the conformance data does not show -------------------------------

struct HostKindCase {
  std::string_view input;
  HostKind kind;
  std::string_view hostname;
};

TEST(UrlTest, ReportsTheKindOfHost) {
  const HostKindCase cases[] = {
      {"https://Auth.Example.COM/repo", HostKind::kDomain, "auth.example.com"},
      {"https://b\xC3\xBC"
       "cher.example/",
       HostKind::kDomain, "xn--bcher-kva.example"},
      {"svc://Host.Example/path", HostKind::kOpaque, "Host.Example"},
      {"svc://b\xC3\xBC"
       "cher/",
       HostKind::kOpaque, "b%C3%BCcher"},
      {"http://192.168.0.1:8080/", HostKind::kIpv4, "192.168.0.1"},
      {"http://0x7f.1/", HostKind::kIpv4, "127.0.0.1"},
      {"https://[0:0::1]/", HostKind::kIpv6, "[::1]"},
      {"svc://[2001:db8::1]/", HostKind::kIpv6, "[2001:db8::1]"},
      {"file:///etc/hosts", HostKind::kEmpty, ""},
      {"file://localhost/etc/hosts", HostKind::kEmpty, ""},
      {"file://server/share", HostKind::kDomain, "server"},
      {"svc:///path", HostKind::kEmpty, ""},
      {"mailto:someone@example.com", HostKind::kNone, ""},
      {"svc:/path", HostKind::kNone, ""},
  };
  for (const HostKindCase& row : cases) {
    SCOPED_TRACE(printable(row.input));
    const std::optional<Url> url = parse_url(row.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host_kind(), row.kind);
    EXPECT_EQ(url->hostname(), row.hostname);
  }
}

TEST(UrlTest, TellsAbsentFromEmptyQueryAndFragment) {
  const std::optional<Url> bare = parse_url("svc:path");
  const std::optional<Url> empty = parse_url("svc:path?#");
  const std::optional<Url> full = parse_url("svc:path?q=1#top");
  ASSERT_TRUE(bare && empty && full);

  EXPECT_FALSE(bare->query().has_value());
  EXPECT_FALSE(bare->fragment().has_value());
  EXPECT_EQ(empty->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string_view>(""));
  // The JavaScript-style getters cannot tell the two apart; href can.
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->href(), "svc:path?#");
  EXPECT_EQ(full->query(), std::optional<std::string_view>("q=1"));
  EXPECT_EQ(full->fragment(), std::optional<std::string_view>("top"));
}

TEST(UrlTest, DescribesSchemePortAndPathShape) {
  const std::optional<Url> web = parse_url("HTTPS://example.com:8443/a");
  const std::optional<Url> default_port = parse_url("https://example.com:443/a");
  const std::optional<Url> mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(web && default_port && mail);

  EXPECT_EQ(web->scheme(), "https");
  EXPECT_TRUE(web->is_special());
  EXPECT_EQ(web->port_number(), std::optional<std::uint16_t>(8443));
  EXPECT_FALSE(web->has_opaque_path());
  EXPECT_FALSE(default_port->port_number().has_value());
  EXPECT_FALSE(mail->is_special());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->pathname(), "someone@example.com");
}

TEST(UrlTest, ResultOwnsItsTextOnceTheBaseIsGone) {
  // The result owns its text: it stays valid after the base and the input
  // are gone.
  std::optional<Url> resolved;
  {
    const std::optional<Url> base = parse_url(std::string("https://user:pw@example.com:8080/a/b?q#f"));
    ASSERT_TRUE(base.has_value());
    resolved = parse_url(std::string("../c?x"), &*base);
  }
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->href(), "https://user:pw@example.com:8080/c?x");
}

struct Utf8Case {
  std::string_view name;
  std::string_view input;
  std::optional<std::string_view> href;  // nothing: the parse fails
};

TEST(UrlTest, ReadsInvalidUtf8AsReplacementCharacters) {
  const Utf8Case cases[] = {
      {"stray continuation byte", "https://example.com/\x80", "https://example.com/%EF%BF%BD"},
      {"byte that never starts a sequence", "https://example.com/?\xFF", "https://example.com/?%EF%BF%BD"},
      {"truncated sequence at the end", "https://example.com/#\xF0\x9F\x98",
       "https://example.com/#%EF%BF%BD"},
      {"encoded surrogate", "https://example.com/\xED\xA0\x80",
       "https://example.com/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"overlong slash",
       "https://example.com/a\xC0\xAF"
       "b",
       "https://example.com/a%EF%BF%BD%EF%BF%BDb"},
      // The tab would make E2 82 AC whole if it were removed first.
      {"tab inside a broken sequence", "https://example.com/\xE2\t\x82\xAC",
       "https://example.com/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"valid sequence kept", "https://example.com/\xE2\x82\xAC", "https://example.com/%E2%82%AC"},
      {"opaque host",
       "svc://ex\xFF"
       "ample/",
       "svc://ex%EF%BF%BDample/"},
      {"domain",
       "https://ex\xFF"
       "ample.com/",
       std::nullopt},
      {"percent-encoded in a domain", "https://ex%FFample.com/", std::nullopt},
      {"scheme", "ht\xFFtp://example.com/", std::nullopt},
  };
  for (const Utf8Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::optional<Url> url = parse_url(row.input);
    if (!row.href) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), *row.href);
  }
}

TEST(UrlTest, KeepsEmbeddedNullBytesOutOfHostsAndEncodesThemElsewhere) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(parse_url("https://exa\0mple.com/"sv).has_value());
  EXPECT_FALSE(parse_url("svc://exa\0mple/"sv).has_value());
  const std::optional<Url> url = parse_url("https://example.com/a\0b?c\0d#e\0f"sv);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://example.com/a%00b?c%00d#e%00f");
}

}  // namespace

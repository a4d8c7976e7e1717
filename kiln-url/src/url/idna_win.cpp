// Windows implementation of idna.hpp with the system's IDN functions.
//
// IdnToAscii itself enforces the DNS limits (63 bytes a label, 255 a name)
// that URLs leave off, and reports every error alike, so the conversion is
// done label by label from its parts: IdnToNameprepUnicode maps,
// normalises and checks each label (the system's tables and rules), our own
// Punycode encoder turns a mapped label that is not ASCII into its "xn--"
// form, and IdnToUnicode checks a label that already has that form. An
// ASCII label without the prefix is only lower-cased, as the mapping would.
//
// What the system's functions accept follows its own IDNA tables, which are
// not the same on every Windows release (nor under Wine); the conformance
// cases where they differ from the URL standard are listed in
// tests/data/known_failures_win.txt.

#include "url/idna.hpp"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiln_url::detail {
namespace {

// The full stop and the characters that UTS #46 maps to it.
bool is_label_separator(wchar_t c) { return c == L'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

std::vector<std::wstring> split_labels(const std::wstring& domain) {
  std::vector<std::wstring> labels(1);
  for (const wchar_t c : domain) {
    if (is_label_separator(c)) {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  return labels;
}

bool is_ascii(const std::wstring& text) {
  for (const wchar_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::wstring ascii_lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

bool has_ace_prefix(const std::wstring& label) {
  return label.size() >= 4 && (label[0] == L'x' || label[0] == L'X') &&
         (label[1] == L'n' || label[1] == L'N') && label[2] == L'-' && label[3] == L'-';
}

// Runs one of the system's IDN calls into a string: asks for the size,
// then converts. Nothing when the call reports an error.
template <typename Call>
std::optional<std::wstring> system_convert(const std::wstring& input, Call call) {
  if (input.empty()) return std::wstring();
  const int size = call(input.c_str(), static_cast<int>(input.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring output(static_cast<std::size_t>(size), L'\0');
  const int written = call(input.c_str(), static_cast<int>(input.size()), output.data(), size);
  if (written <= 0) return std::nullopt;
  output.resize(static_cast<std::size_t>(written));
  return output;
}

std::optional<std::wstring> nameprep(const std::wstring& label) {
  return system_convert(label, [](LPCWSTR in, int in_length, LPWSTR out, int capacity) {
    return ::IdnToNameprepUnicode(0, in, in_length, out, capacity);
  });
}

std::optional<std::wstring> punycode_to_unicode(const std::wstring& label) {
  return system_convert(label, [](LPCWSTR in, int in_length, LPWSTR out, int capacity) {
    return ::IdnToUnicode(0, in, in_length, out, capacity);
  });
}

// The system's mapping of one label. IdnToNameprepUnicode refuses a label
// longer than DNS allows, which URLs do not limit; such a label is mapped
// in pieces cut inside its runs of ASCII, where nothing composes or
// reorders across the cut: a piece ends before an ASCII character that is
// followed by another ASCII character (or ends the label). ASCII pieces
// need only lower-casing.
std::optional<std::wstring> map_label(const std::wstring& label) {
  if (auto whole = nameprep(label)) return whole;
  constexpr std::size_t kDnsLabelLength = 63;
  if (label.size() <= kDnsLabelLength) return std::nullopt;
  const auto ascii_at = [&](std::size_t i) { return i >= label.size() || label[i] < 0x80; };
  std::wstring mapped;
  std::wstring piece;
  const auto flush = [&]() -> bool {
    if (is_ascii(piece)) {
      mapped += ascii_lower(piece);
    } else {
      auto prepared = nameprep(piece);
      if (!prepared) return false;
      mapped += *prepared;
    }
    piece.clear();
    return true;
  };
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] < 0x80 && ascii_at(i + 1) && !piece.empty() && !flush()) return std::nullopt;
    piece += label[i];
  }
  if (!flush()) return std::nullopt;
  return mapped;
}

// The code points of UTF-16 text that the system has already checked.
std::vector<std::uint32_t> code_points(const std::wstring& text) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    points.push_back(c);
  }
  return points;
}

// Punycode (RFC 3492) of a label's code points, without the "xn--" prefix.
std::optional<std::string> punycode_encode(const std::vector<std::uint32_t>& input) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
  const auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };

  std::string output;
  for (const std::uint32_t c : input) {
    if (c < 0x80) output += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic;
  if (basic > 0) output += '-';

  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto total = static_cast<std::uint32_t>(input.size());
  while (handled < total) {
    std::uint32_t next = UINT32_MAX;
    for (const std::uint32_t c : input) {
      if (c >= n && c < next) next = c;
    }
    // The label is short and its code points below 0x110000, so only a
    // label far beyond any real one could overflow.
    if (next - n > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (next - n) * (handled + 1);
    n = next;
    for (const std::uint32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        output += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      output += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

// The domain is well-formed UTF-8, as the caller promises.
std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const int length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size) != size) {
    return std::nullopt;
  }
  return wide;
}

std::string narrow_ascii(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : text) out += static_cast<char>(c);
  return out;
}

// One label that has been mapped already, in its ASCII form.
std::optional<std::string> mapped_label_to_ascii(const std::wstring& label) {
  if (!is_ascii(label)) {
    auto encoded = punycode_encode(code_points(label));
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
  }
  std::wstring lower = ascii_lower(label);
  if (!has_ace_prefix(lower)) return narrow_ascii(lower);
  // A label in Punycode form must decode, to a label that maps to itself
  // and that does not itself look like Punycode; its ASCII form is then the
  // label as given, lower-cased.
  const auto decoded = punycode_to_unicode(lower);
  if (!decoded || *decoded == lower || has_ace_prefix(*decoded) || is_ascii(*decoded)) {
    return std::nullopt;
  }
  const auto remapped = nameprep(*decoded);
  if (!remapped || *remapped != *decoded) return std::nullopt;
  const auto reencoded = punycode_encode(code_points(*decoded));
  if (!reencoded || "xn--" + *reencoded != narrow_ascii(lower)) return std::nullopt;
  return narrow_ascii(lower);
}

}  // namespace

std::optional<std::string> unicode_domain_to_ascii(std::string_view domain) {
  const auto wide = wide_from_utf8(domain);
  if (!wide) return std::nullopt;

  // Map every label; a mapping may itself produce a full stop (as for
  // U+2488 DIGIT ONE FULL STOP), so the mapped text is split again.
  std::wstring mapped;
  bool first = true;
  for (const auto& label : split_labels(*wide)) {
    if (!first) mapped += L'.';
    first = false;
    if (is_ascii(label)) {
      mapped += label;
      continue;
    }
    const auto prepared = map_label(label);
    if (!prepared) return std::nullopt;
    mapped += *prepared;
  }

  std::string ascii;
  first = true;
  for (const auto& label : split_labels(mapped)) {
    if (!first) ascii += '.';
    first = false;
    const auto converted = mapped_label_to_ascii(label);
    if (!converted) return std::nullopt;
    ascii += *converted;
  }
  return ascii;
}

}  // namespace kiln_url::detail

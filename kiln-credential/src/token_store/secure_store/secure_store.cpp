// The parts of the secure-store client that every platform shares: making the
// errors and turning them into text. The clients themselves live in
// secure_store_posix.cpp and secure_store_win.cpp.

#include "kiln_credential/secure_store.hpp"

#include <iterator>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kiln_credential {
namespace {

using kiln_error_set::write_quoted;

// Appends to `out` and leaves what is already there. The separator goes before each text but the
// first, so an empty list gives `[]` and nothing trails the last text.
void write_quoted_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    write_quoted(out, texts[i]);
  }
  out += ']';
}

}  // namespace

// In the POSIX client only a read ends in this error. `find_item` reports the same finding as an
// empty optional, which a write takes as the cue to create the item.
SecureStoreError SecureStoreError::no_entry() { return SecureStoreError(NoEntryPayload{}); }

SecureStoreError SecureStoreError::no_storage_access(std::string platform_text) {
  return SecureStoreError(NoStorageAccessPayload{std::move(platform_text)});
}

SecureStoreError SecureStoreError::platform_failure(std::string platform_text) {
  return SecureStoreError(PlatformFailurePayload{std::move(platform_text)});
}

SecureStoreError SecureStoreError::attribute_too_long(std::string attribute, std::uint32_t limit) {
  return SecureStoreError(AttributeTooLongPayload{std::move(attribute), limit});
}

// `attribute` is the name of the attribute, not its value: the POSIX client passes "target",
// "service" or "user" with a short reason, so the rejected value does not appear in the error.
SecureStoreError SecureStoreError::attribute_invalid(std::string attribute, std::string reason) {
  return SecureStoreError(AttributeInvalidPayload{std::move(attribute), std::move(reason)});
}

SecureStoreError SecureStoreError::bad_encoding() { return SecureStoreError(BadEncodingPayload{}); }

// `find_item` passes object paths here, the unlocked ones first and then the locked ones, and only
// when there are at least two.
SecureStoreError SecureStoreError::ambiguous(std::vector<std::string> credentials) {
  return SecureStoreError(AmbiguousPayload{std::move(credentials)});
}

// The kind is not stored: it is the index of the active payload, so the alternatives of `Payload`
// and the enumerators of `Kind` must stay in the same order. With seven payload types `kAmbiguous`
// has to be 6, and the asserts check that size and the places of two alternatives.
SecureStoreError::Kind SecureStoreError::kind() const noexcept {
  static_assert(std::variant_size_v<Payload> == static_cast<std::size_t>(Kind::kAmbiguous) + 1);
  static_assert(
      std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::kPlatformFailure), Payload>,
                     PlatformFailurePayload>);
  static_assert(
      std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::kAmbiguous), Payload>,
                     AmbiguousPayload>);
  return static_cast<Kind>(payload_.index());
}

// The view points into this error's own payload, so it must not outlive the error or an assignment
// to it. The kinds without a platform text give an empty view; `kind` tells them from an empty
// message.
std::string_view SecureStoreError::platform_text() const noexcept {
  if (const auto* access = std::get_if<NoStorageAccessPayload>(&payload_)) {
    return access->platform_text;
  }
  if (const auto* failure = std::get_if<PlatformFailurePayload>(&payload_)) {
    return failure->platform_text;
  }
  return {};
}

void SecureStoreError::write_display(std::string& out) const {
  // The inserter appends through `push_back` and remembers no position, so writes through `sink`
  // and directly to `out` can be mixed and land in call order.
  auto sink = std::back_inserter(out);
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, NoEntryPayload>) {
          out += "No matching entry found in secure storage";
        } else if constexpr (std::is_same_v<P, NoStorageAccessPayload>) {
          fmt::format_to(sink, "Couldn't access platform secure storage: {}", payload.platform_text);
        } else if constexpr (std::is_same_v<P, PlatformFailurePayload>) {
          fmt::format_to(sink, "Platform secure storage failure: {}", payload.platform_text);
        } else if constexpr (std::is_same_v<P, AttributeTooLongPayload>) {
          fmt::format_to(sink, "Attribute '{}' is longer than platform limit of {} chars", payload.attribute,
                         payload.limit);
        } else if constexpr (std::is_same_v<P, AttributeInvalidPayload>) {
          // An empty target reads "Attribute target is invalid: empty".
          fmt::format_to(sink, "Attribute {} is invalid: {}", payload.attribute, payload.reason);
        } else if constexpr (std::is_same_v<P, BadEncodingPayload>) {
          out += "Data is not UTF-8 encoded";
        } else {
          // A payload type without a branch of its own ends up here and stops the build, instead
          // of being printed as an ambiguity.
          static_assert(std::is_same_v<P, AmbiguousPayload>);
          fmt::format_to(sink, "Entry is matched by {} credentials: ", payload.credentials.size());
          write_quoted_list(out, payload.credentials);
        }
      },
      payload_);
}

// Unlike the display text, which inserts the strings as they are, this form passes each one
// through `write_quoted`.
void SecureStoreError::write_debug(std::string& out) const {
  auto sink = std::back_inserter(out);
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, NoEntryPayload>) {
          out += "NoEntry";
        } else if constexpr (std::is_same_v<P, NoStorageAccessPayload>) {
          out += "NoStorageAccess(";
          write_quoted(out, payload.platform_text);
          out += ')';
        } else if constexpr (std::is_same_v<P, PlatformFailurePayload>) {
          out += "PlatformFailure(";
          write_quoted(out, payload.platform_text);
          out += ')';
        } else if constexpr (std::is_same_v<P, AttributeTooLongPayload>) {
          out += "AttributeTooLong { attribute: ";
          write_quoted(out, payload.attribute);
          // The doubled brace is the format library's escape for one: a limit of 10 gives `,
          // limit: 10 }`. The closing braces appended directly to `out` need no doubling.
          fmt::format_to(sink, ", limit: {} }}", payload.limit);
        } else if constexpr (std::is_same_v<P, AttributeInvalidPayload>) {
          out += "AttributeInvalid { attribute: ";
          write_quoted(out, payload.attribute);
          out += ", reason: ";
          write_quoted(out, payload.reason);
          out += " }";
        } else if constexpr (std::is_same_v<P, BadEncodingPayload>) {
          out += "BadEncoding";
        } else {
          static_assert(std::is_same_v<P, AmbiguousPayload>);
          out += "Ambiguous { credentials: ";
          write_quoted_list(out, payload.credentials);
          out += " }";
        }
      },
      payload_);
}

}  // namespace kiln_credential

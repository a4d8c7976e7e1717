// Renderings of `TokenStoreError` and of its `TokenNotFound` kind.

#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

std::string_view code_name(StoreErrorCode code) noexcept {
  switch (code) {
    case StoreErrorCode::kUnspecified: return "Unspecified";
    case StoreErrorCode::kNotFound: return "NotFound";
    case StoreErrorCode::kKeyringLocked: return "KeyringLocked";
    case StoreErrorCode::kKeyringUnreachable: return "KeyringUnreachable";
    case StoreErrorCode::kKeyRefused: return "KeyRefused";
    case StoreErrorCode::kFileRefused: return "FileRefused";
    case StoreErrorCode::kMapUnreadable: return "MapUnreadable";
    case StoreErrorCode::kIo: return "Io";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "Unspecified";
}

void TokenNotFound::write_display(std::string& out) const { out += "No token stored"; }

void TokenNotFound::write_debug(std::string& out) const { out += "TokenNotFound"; }

// An internal error shows its own text with no prefix. The other sentence repeats
// TokenNotFound::write_display, so change the two together.
void TokenStoreError::write_display(std::string& out) const {
  if (const auto* internal_error = internal()) {
    internal_error->write_display(out);
    return;
  }
  out += "No token stored";
}

void TokenStoreError::write_debug(std::string& out) const {
  if (const auto* internal_error = internal()) {
    out += "Internal(";
    internal_error->write_debug(out);
  } else {
    out += "TokenNotFound(";
    // std::get throws unless kind_ holds NotFoundTrace, so this branch relies on a null internal()
    // meaning exactly that.
    std::get<NotFoundTrace>(kind_).write_debug(out);
  }
  out += ')';
}

// A not-found error has no underlying cause, so the chain ends here with null.
const kiln_error_set::Error* TokenStoreError::source() const noexcept {
  if (const auto* internal_error = internal()) return internal_error->source();
  return nullptr;
}

const kiln_error_set::Trace& TokenStoreError::trace() const noexcept {
  // The lambda spells out its reference return type; a deduced one would copy the trace and leave
  // the caller a dangling reference.
  return std::visit([](const auto& traced) -> const kiln_error_set::Trace& { return traced.trace; }, kind_);
}

}  // namespace kiln_credential

#pragma once
// `TokenStoreError`, the one error type of the credential store.
//
// A thin tagged union over traced errors: `TokenNotFound` for a lookup that
// found no stored token, `Internal` for every other failure, with the
// underlying error as its source. Every store operation that can fail returns
// `std::expected<T, TokenStoreError>`.
//
//   TokenStoreError error = TokenStoreError::wrap(IoError::last_os_error(),
//                                                 "Failed to lock store file");
//   error.display();  // Failed to lock store file: Permission denied
//   error.debug();    // Internal(Traced { inner: Internal { source: ... }, trace: ... })

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiln_error_set/traced.hpp"

namespace kiln_credential {

// The kind of a lookup that found no stored token: store vocabulary, carried
// in a `Traced` like any kind. Displays as "No token stored"; renders as its
// bare name.
struct TokenNotFound {
  void write_display(std::string& out) const;
  void write_debug(std::string& out) const;
  [[nodiscard]] const kiln_error_set::Error* source_error() const noexcept { return nullptr; }
};

// What the store decides on, beyond the kind: set where the error is made,
// never shown in its texts, and dropped when the error is wrapped again.
enum class StoreErrorCode {
  kUnspecified,
  // `load_token_map` found no tokens.toml at all.
  kTokenMapMissing,
};

class TokenStoreError final : public kiln_error_set::Error {
 public:
  using NotFoundTrace = kiln_error_set::Traced<TokenNotFound>;
  using InternalTrace = kiln_error_set::Traced<kiln_error_set::Internal>;

  TokenStoreError(InternalTrace traced) : kind_(std::move(traced)) {}  // NOLINT: implicit by design
  TokenStoreError(NotFoundTrace traced) : kind_(std::move(traced)) {}  // NOLINT: implicit by design

  // `Internal` over `source` (taken over) with the caller's place and the
  // context sentence; see `Traced::wrap`.
  template <typename Source>
  [[nodiscard]] static TokenStoreError wrap(Source&& source, std::string_view context,
                                            std::source_location where = std::source_location::current()) {
    return InternalTrace::wrap(std::forward<Source>(source), context, where);
  }

  // `Internal` over a `StringError` with the caller's place and no context.
  [[nodiscard]] static TokenStoreError from_message(
      std::string_view message, std::source_location where = std::source_location::current()) {
    return InternalTrace::from_message(message, where);
  }

  // `TokenNotFound`, with the caller's place: a lookup found no token.
  [[nodiscard]] static TokenStoreError not_found(
      std::source_location where = std::source_location::current()) {
    kiln_error_set::Trace trace;
    trace.push(kiln_error_set::Location::here(where));
    return NotFoundTrace(TokenNotFound{}, std::move(trace));
  }

  // "No token stored" for `TokenNotFound`; the traced value's display text
  // for `Internal`.
  void write_display(std::string& out) const override;

  // The kind's name, then the traced value's rendering in parentheses.
  void write_debug(std::string& out) const override;

  // The `source` of an `Internal` error; none for `TokenNotFound`.
  [[nodiscard]] const kiln_error_set::Error* source() const noexcept override;

  [[nodiscard]] bool is_internal() const noexcept { return kind_.index() == 1; }
  [[nodiscard]] bool is_not_found() const noexcept { return kind_.index() == 0; }

  // The traced payload of an `Internal` error, or null.
  [[nodiscard]] const InternalTrace* internal() const noexcept { return std::get_if<InternalTrace>(&kind_); }

  // The trace of either kind.
  [[nodiscard]] const kiln_error_set::Trace& trace() const noexcept;

  [[nodiscard]] StoreErrorCode code() const noexcept { return code_; }

  // This error, with the code `code`.
  [[nodiscard]] TokenStoreError with_code(StoreErrorCode code) && noexcept {
    code_ = code;
    return std::move(*this);
  }

 private:
  std::variant<NotFoundTrace, InternalTrace> kind_;
  StoreErrorCode code_ = StoreErrorCode::kUnspecified;
};

}  // namespace kiln_credential

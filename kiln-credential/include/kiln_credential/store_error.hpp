#pragma once
// `TokenStoreError`, the one error type of the credential store.
//
// A thin tagged union over traced errors: `TokenNotFound` for a lookup that
// found no stored token, `Internal` for every other failure, with the
// underlying error as its source; and beside it a code (`StoreErrorCode`)
// that says what went wrong in terms a program can test. Every store
// operation that can fail returns `std::expected<T, TokenStoreError>`.
//
//   TokenStoreError error = TokenStoreError::wrap(IoError::last_os_error(),
//                                                 "Failed to lock store file");
//   error.display();  // Failed to lock store file: Permission denied
//   error.debug();    // Internal(Traced { inner: Internal { source: ... }, trace: ... })

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiln_error_set/io_error.hpp"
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

// What went wrong, for a program to act on: set where the failure arises,
// kept when the error is wrapped again on its way up, never shown in the
// texts. `display()` says the same to a person.
enum class StoreErrorCode {
  // None of the others: an argument the store cannot take, a runtime that
  // could not be built, a memory shortage.
  kUnspecified,
  // No token is filed for that user under that remote, or there is no
  // store, or no tokens.toml, at all. Every `TokenNotFound` error has it.
  kNotFound,
  // The keyring answered but withheld the key: locked, or a call refused.
  kKeyringLocked,
  // The keyring could not be asked: no session bus, no Secret Service, no
  // client library, or no answer in time.
  kKeyringUnreachable,
  // A key was found and refused: a damaged record, a key file that is a link
  // or belongs to another user, a key that opens none of the stored tokens,
  // a counter used up.
  kKeyRefused,
  // A store file or folder is refused as it is: others may change the
  // folder, a file of another owner, not a regular file, too large.
  kFileRefused,
  // tokens.toml is there and readable but holds no token map (not UTF-8,
  // not TOML, or records of the wrong shape).
  kMapUnreadable,
  // The operating system failed a file operation (permission denied, disk
  // full, not a directory, ...).
  kIo,
};

// The code's name without its `k`, as programs and logs print it
// ("NotFound", "KeyringLocked", ...).
[[nodiscard]] std::string_view code_name(StoreErrorCode code) noexcept;

class TokenStoreError final : public kiln_error_set::Error {
 public:
  using NotFoundTrace = kiln_error_set::Traced<TokenNotFound>;
  using InternalTrace = kiln_error_set::Traced<kiln_error_set::Internal>;

  TokenStoreError(InternalTrace traced) : kind_(std::move(traced)) {}  // NOLINT: implicit by design
  TokenStoreError(NotFoundTrace traced)                                // NOLINT: implicit by design
      : kind_(std::move(traced)), code_(StoreErrorCode::kNotFound) {}

  // `Internal` over `source` (taken over) with the caller's place and the
  // context sentence; see `Traced::wrap`.
  // A store error as the source keeps its code; an I/O error as the source
  // gives `kIo`; any other source `kUnspecified` (see `with_code`).
  template <typename Source>
  [[nodiscard]] static TokenStoreError wrap(Source&& source, std::string_view context,
                                            std::source_location where = std::source_location::current()) {
    StoreErrorCode code = StoreErrorCode::kUnspecified;
    if constexpr (std::is_same_v<std::remove_cvref_t<Source>, TokenStoreError>) {
      code = source.code();
    } else if constexpr (std::is_same_v<std::remove_cvref_t<Source>, kiln_error_set::IoError>) {
      code = StoreErrorCode::kIo;
    }
    TokenStoreError wrapped = InternalTrace::wrap(std::forward<Source>(source), context, where);
    wrapped.code_ = code;
    return wrapped;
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
    TokenStoreError error = NotFoundTrace(TokenNotFound{}, std::move(trace));
    error.code_ = StoreErrorCode::kNotFound;
    return error;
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

  // What went wrong, for a program to test.
  [[nodiscard]] StoreErrorCode code() const noexcept { return code_; }

  // This error, with the code `code` in place of the one it had.
  [[nodiscard]] TokenStoreError with_code(StoreErrorCode code) && noexcept {
    code_ = code;
    return std::move(*this);
  }

 private:
  std::variant<NotFoundTrace, InternalTrace> kind_;
  StoreErrorCode code_ = StoreErrorCode::kUnspecified;
};

}  // namespace kiln_credential

#pragma once
// Traced errors: an error together with a bounded record of the source places
// it passed, each optionally annotated with a context sentence.
//
//   // Wrap an operating-system failure with what we were doing:
//   return std::unexpected(Traced<Internal>::wrap(IoError::last_os_error(),
//                                                 "Failed to find base path"));
//   // Or start from a message alone:
//   return std::unexpected(Traced<Internal>::from_message("Failed to find base path"));
//
// The recording place is the caller's, taken through a defaulted
// `std::source_location` argument. A traced error displays as its newest
// context sentence, ": " and the display text of its inner error; an error
// received from elsewhere is either passed on unchanged or becomes the source
// of a new traced error, so a chain of failures displays as all its context
// sentences joined by ": ".

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiln_error_set/error.hpp"

namespace kiln_error_set {

// One recorded place. `file` is the path the build recorded and is not owned;
// `context` is shared between copies of the location.
struct Location {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::shared_ptr<const std::string> context;

  [[nodiscard]] static Location here(std::source_location where,
                                     std::shared_ptr<const std::string> context = nullptr);

  // Renders `Location { file: "...", line: 1, column: 2, context: None }`.
  void write_debug(std::string& out) const;
};

// The places an error passed, oldest first, never more than `kMaxLocations`.
class Trace {
 public:
  static constexpr std::size_t kReservedLocations = 8;
  static constexpr std::size_t kMaxLocations = 16;

  Trace() { locations_.reserve(kReservedLocations); }

  // Appends `location`; when the trace is full the oldest place is dropped
  // and `overflow` becomes true for good.
  void push(Location location);

  [[nodiscard]] const std::vector<Location>& locations() const noexcept { return locations_; }
  [[nodiscard]] bool overflow() const noexcept { return overflow_; }

  // The context sentence of the newest location that has one, or null.
  [[nodiscard]] const std::string* newest_context() const noexcept;

  // Renders `Trace { locations: [...], overflow: false }`.
  void write_debug(std::string& out) const;

 private:
  std::vector<Location> locations_;
  bool overflow_ = false;
};

// The kind of a traced error that has an underlying cause. Displays as its
// source; renders as `Internal { source: <the source's rendering> }`.
struct Internal {
  SharedError source;

  void write_display(std::string& out) const { source->write_display(out); }
  void write_debug(std::string& out) const;
  [[nodiscard]] const Error* source_error() const noexcept { return source.get(); }
};

template <typename E>
class Traced final : public Error {
 public:
  Traced(E inner_error, Trace error_trace) : inner(std::move(inner_error)), trace(std::move(error_trace)) {}

  // An `Internal` error whose source is `source` (taken over) and whose one
  // location is the caller's place with the context sentence `context`.
  template <typename Source>
  requires std::is_base_of_v<Error, std::remove_cvref_t<Source>>
  [[nodiscard]] static Traced<Internal> wrap(Source&& source, std::string_view context,
                                             std::source_location where = std::source_location::current()) {
    return wrap_shared(std::make_shared<const std::remove_cvref_t<Source>>(std::forward<Source>(source)),
                       context, where);
  }

  // As `wrap`, for a source that is already shared.
  [[nodiscard]] static Traced<Internal> wrap_shared(
      SharedError source, std::string_view context,
      std::source_location where = std::source_location::current()) {
    Trace trace;
    trace.push(Location::here(where, std::make_shared<const std::string>(context)));
    return Traced<Internal>(Internal{std::move(source)}, std::move(trace));
  }

  // An `Internal` error whose source is a `StringError` holding `message`;
  // its one location is the caller's place, with no context.
  [[nodiscard]] static Traced<Internal> from_message(
      std::string_view message, std::source_location where = std::source_location::current()) {
    Trace trace;
    trace.push(Location::here(where));
    return Traced<Internal>(Internal{std::make_shared<const StringError>(std::string(message))},
                            std::move(trace));
  }

  void write_display(std::string& out) const override {
    if (const std::string* context = trace.newest_context()) {
      out += *context;
      out += ": ";
    }
    inner.write_display(out);
  }

  void write_debug(std::string& out) const override {
    out += "Traced { inner: ";
    inner.write_debug(out);
    out += ", trace: ";
    trace.write_debug(out);
    out += " }";
  }

  [[nodiscard]] const Error* source() const noexcept override { return inner.source_error(); }

  E inner;
  Trace trace;
};

}  // namespace kiln_error_set

// The bounded trace of places and the renderings of traced errors.

#include "kiln_error_set/traced.hpp"

#include <fmt/format.h>

namespace kiln_error_set {

// Keeps the newest places an error passed and renders them: a traced error's structured text
// appends its source's rendering, then its trace, which appends each location in turn, all to one
// string.
Location Location::here(std::source_location where, std::shared_ptr<const std::string> context) {
  return Location{where.file_name(), where.line(), where.column(), std::move(context)};
}

void Location::write_debug(std::string& out) const {
  out += "Location { file: ";
  write_quoted(out, file);
  fmt::format_to(std::back_inserter(out), ", line: {}, column: {}, context: ", line, column);
  if (context) {
    out += "Some(";
    write_quoted(out, *context);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

void Trace::push(Location location) {
  // Dropping before appending holds the size at 16: the 17th push erases place 1 and leaves places
  // 2 to 17.
  if (locations_.size() == kMaxLocations) {
    locations_.erase(locations_.begin());
    overflow_ = true;
  }
  locations_.push_back(std::move(location));
}

// Skips newer places without a context, so an older sentence can still be shown. The pointer is
// borrowed from its location, which a later push may drop.
const std::string* Trace::newest_context() const noexcept {
  for (auto it = locations_.rbegin(); it != locations_.rend(); ++it) {
    if (it->context) return it->context.get();
  }
  return nullptr;
}

void Trace::write_debug(std::string& out) const {
  out += "Trace { locations: [";
  bool first = true;
  for (const Location& location : locations_) {
    if (!first) out += ", ";
    first = false;
    location.write_debug(out);
  }
  out += "], overflow: ";
  out += overflow_ ? "true" : "false";
  out += " }";
}

void Internal::write_debug(std::string& out) const {
  out += "Internal { source: ";
  // Dereferenced unchecked, so `source` must not be null; a traced source nests its own trace
  // here.
  source->write_debug(out);
  out += " }";
}

}  // namespace kiln_error_set

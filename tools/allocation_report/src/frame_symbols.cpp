// Finds the load address of the program that wrote a dump and names its
// frames through nm and addr2line.

#include "frame_symbols.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/std.h>

#include "run_command.hpp"

namespace allocation_report {
namespace {

constexpr std::uint64_t kPageSize = 4096;
// addr2line takes addresses as arguments; a few hundred at a time keeps the
// command line short.
constexpr std::size_t kAddressesPerRun = 256;

bool parse_hex(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The allocator's tracked entry points, where every record's first slot is:
// allocations come from tracked_allocate, tracked_allocate_zeroed and
// tracked_reallocate, releases from tracked_release and tracked_reallocate.
bool records_events_of_kind(const SymbolEntry& symbol, bool release) {
  constexpr std::string_view kPrefix = "_ZN9kiln_base9allocator";
  if (!symbol.name.starts_with(kPrefix) || symbol.size == 0) return false;
  const std::string_view rest = std::string_view(symbol.name).substr(kPrefix.size());
  if (rest.starts_with("18tracked_reallocate")) return true;
  if (release) return rest.starts_with("15tracked_release");
  return rest.starts_with("16tracked_allocate") || rest.starts_with("23tracked_allocate_zeroed");
}

bool is_code(const SymbolEntry& symbol) {
  return symbol.type == 'T' || symbol.type == 't' || symbol.type == 'W' || symbol.type == 'w';
}

}  // namespace

std::vector<SymbolEntry> parse_nm_output(std::string_view text) {
  std::vector<SymbolEntry> symbols;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // "<address> <size> <type> <name>"; symbols without a size have only
    // three fields and are of no use for placing addresses.
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name) || type.size() != 1) continue;
    SymbolEntry symbol;
    if (!parse_hex(address, symbol.address) || !parse_hex(size, symbol.size)) continue;
    symbol.type = type[0];
    symbol.name = std::move(name);
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

std::optional<std::uint64_t> infer_load_bias(std::span<const SymbolEntry> symbols,
                                             std::span<const kiln_base::AllocationRecord> records) {
  // Each distinct first slot, with whether it came from a release.
  std::set<std::pair<std::uint64_t, bool>> slots;
  for (const kiln_base::AllocationRecord& record : records) {
    if (record.stack[0] != 0) slots.emplace(record.stack[0], record.is_release());
  }
  // Every page-aligned bias that puts a slot inside an entry point of the
  // slot's kind gets one vote from that slot.
  std::map<std::uint64_t, std::size_t> votes;
  for (const auto& [slot, release] : slots) {
    std::set<std::uint64_t> candidates;
    for (const SymbolEntry& anchor : symbols) {
      if (!records_events_of_kind(anchor, release) || slot <= anchor.address) continue;
      // A return address lies in (start, start + size].
      const std::uint64_t highest = slot - anchor.address - 1;
      const std::uint64_t lowest =
          slot > anchor.address + anchor.size ? slot - anchor.address - anchor.size : 0;
      for (std::uint64_t bias = highest / kPageSize * kPageSize; bias >= lowest; bias -= kPageSize) {
        candidates.insert(bias);
        if (bias < kPageSize) break;
      }
    }
    for (std::uint64_t bias : candidates) ++votes[bias];
  }
  // A tie means the dump cannot tell the candidates apart; guessing would
  // give every frame a wrong name.
  std::optional<std::uint64_t> best;
  std::size_t best_votes = 0;
  bool tied = false;
  for (const auto& [bias, count] : votes) {
    if (count > best_votes) {
      best = bias;
      best_votes = count;
      tied = false;
    } else if (count == best_votes) {
      tied = true;
    }
  }
  if (tied) return std::nullopt;
  return best;
}

std::vector<FrameText> parse_addr2line_output(std::string_view text, std::size_t count) {
  std::vector<FrameText> frames(count);
  std::istringstream lines{std::string(text)};
  for (FrameText& frame : frames) {
    std::string function, location;
    if (!std::getline(lines, function) || !std::getline(lines, location)) break;
    if (function != "??") frame.function = std::move(function);
    // "??:0" and "??:?" mean no line information; a discriminator note may
    // follow the line number.
    if (!location.starts_with("??")) {
      const auto note = location.find(" (discriminator");
      frame.location = location.substr(0, note);
    }
  }
  return frames;
}

std::expected<FrameNames, std::string> name_frames(const std::filesystem::path& binary,
                                                   std::span<const kiln_base::AllocationRecord> records,
                                                   const std::set<std::uint64_t>& frames) {
  const auto nm_output = run_command("nm", {"-S", "--defined-only", binary.string()});
  if (!nm_output) return std::unexpected(nm_output.error());
  const std::vector<SymbolEntry> symbols = parse_nm_output(*nm_output);

  const std::optional<std::uint64_t> bias = infer_load_bias(symbols, records);
  if (!bias) {
    return std::unexpected(fmt::format("could not tell where {} was loaded from this dump", binary));
  }

  // Only addresses inside the program's own code can be named from it.
  std::uint64_t code_start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t code_end = 0;
  for (const SymbolEntry& symbol : symbols) {
    if (!is_code(symbol)) continue;
    code_start = std::min(code_start, symbol.address);
    code_end = std::max(code_end, symbol.address + symbol.size);
  }
  std::vector<std::uint64_t> runtime_addresses;
  for (std::uint64_t frame : frames) {
    if (frame < *bias) continue;
    const std::uint64_t file_address = frame - *bias;
    if (file_address > code_start && file_address <= code_end) runtime_addresses.push_back(frame);
  }

  FrameNames names;
  names.load_bias = *bias;
  for (std::size_t first = 0; first < runtime_addresses.size(); first += kAddressesPerRun) {
    const std::size_t count = std::min(kAddressesPerRun, runtime_addresses.size() - first);
    std::vector<std::string> arguments{"-f", "-C", "-e", binary.string()};
    for (std::size_t index = first; index < first + count; ++index) {
      // A return address follows its call; one byte back is the call itself,
      // which is the line worth showing.
      arguments.push_back(fmt::format("{:#x}", runtime_addresses[index] - *bias - 1));
    }
    const auto output = run_command("addr2line", arguments);
    if (!output) return std::unexpected(output.error());
    const std::vector<FrameText> texts = parse_addr2line_output(*output, count);
    for (std::size_t index = 0; index < count; ++index) {
      names.names[runtime_addresses[first + index]] = texts[index];
    }
  }
  return names;
}

}  // namespace allocation_report

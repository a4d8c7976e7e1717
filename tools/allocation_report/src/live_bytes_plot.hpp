#pragma once
// An SVG chart of the bytes live over the run: a step line through the
// highest value in each column of the plot, axes with time and byte
// scales, and a mark at the peak.

#include <string>
#include <string_view>

#include "allocation_history.hpp"

namespace allocation_report {

inline constexpr int kPlotWidth = 960;
inline constexpr int kPlotHeight = 420;

// The whole SVG document; `title` is escaped. A history without records
// gives a chart that says so.
[[nodiscard]] std::string render_live_bytes_svg(const AllocationHistory& history, std::string_view title);

// "512 B", "12.5 KiB", "3.0 MiB": byte counts as the report and the chart
// show them.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

// "850 us", "12.345 ms", "2.500 s".
[[nodiscard]] std::string format_time(std::uint64_t microseconds);

}  // namespace allocation_report

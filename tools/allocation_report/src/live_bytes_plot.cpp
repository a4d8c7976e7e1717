// Draws the live-bytes chart. A dump can hold millions of records and the
// chart has under a thousand columns, so each column shows the highest live
// value reached within it: a short spike is never lost between columns.

#include "live_bytes_plot.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace allocation_report {
namespace {

constexpr int kLeft = 90;
constexpr int kRight = 30;
constexpr int kTop = 50;
constexpr int kBottom = 60;
constexpr int kInnerWidth = kPlotWidth - kLeft - kRight;
constexpr int kInnerHeight = kPlotHeight - kTop - kBottom;
constexpr int kTicks = 5;

std::string escape_text(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The smallest of 1, 2 or 5 times a power of ten that is at least `value`.
std::uint64_t round_up_125(std::uint64_t value) {
  std::uint64_t step = 1;
  for (;;) {
    for (std::uint64_t factor : {1, 2, 5}) {
      if (step * factor >= value) return step * factor;
    }
    step *= 10;
  }
}

// An axis from 0 to `value` or a little beyond, in at most kTicks steps of a
// round size: 1, 2 or 5 times a power of ten of `unit`.
struct Axis {
  std::uint64_t step;
  std::uint64_t end;
};

Axis axis_for(std::uint64_t value, std::uint64_t unit) {
  value = std::max<std::uint64_t>(value, 1);
  const std::uint64_t units_per_tick = (value + unit * kTicks - 1) / (unit * kTicks);
  const std::uint64_t step = round_up_125(units_per_tick) * unit;
  return Axis{step, (value + step - 1) / step * step};
}

// Bytes are counted in B, KiB or MiB steps, so the labels stay round.
std::uint64_t byte_unit(std::uint64_t value) {
  std::uint64_t unit = 1;
  while (value / unit >= 1024 && unit < (std::uint64_t{1} << 40)) unit *= 1024;
  return unit;
}

std::string tick_bytes(std::uint64_t bytes, std::uint64_t unit) {
  constexpr const char* kNames[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t index = 0;
  for (std::uint64_t scale = unit; scale > 1; scale /= 1024) ++index;
  return fmt::format("{:g} {}", static_cast<double>(bytes) / static_cast<double>(unit), kNames[index]);
}

std::string tick_time(std::uint64_t microseconds, std::uint64_t end) {
  if (end < 1000) return fmt::format("{} us", microseconds);
  if (end < 1'000'000) return fmt::format("{:g} ms", static_cast<double>(microseconds) / 1e3);
  return fmt::format("{:g} s", static_cast<double>(microseconds) / 1e6);
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const double kib = static_cast<double>(bytes) / 1024.0;
  if (kib < 1024.0) return fmt::format("{:.1f} KiB", kib);
  const double mib = kib / 1024.0;
  if (mib < 1024.0) return fmt::format("{:.1f} MiB", mib);
  return fmt::format("{:.2f} GiB", mib / 1024.0);
}

std::string format_time(std::uint64_t microseconds) {
  if (microseconds < 1000) return fmt::format("{} us", microseconds);
  if (microseconds < 1'000'000) return fmt::format("{:.3f} ms", static_cast<double>(microseconds) / 1e3);
  return fmt::format("{:.3f} s", static_cast<double>(microseconds) / 1e6);
}

std::string render_live_bytes_svg(const AllocationHistory& history, std::string_view title) {
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"28\" font-size=\"16\">{3}</text>\n",
      kPlotWidth, kPlotHeight, kLeft, escape_text(title));
  if (history.timeline.empty()) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\">no records</text>\n</svg>\n", kLeft, kTop + kInnerHeight / 2);
    return svg;
  }

  const Axis time_axis = axis_for(history.end_time_us, 1);
  const std::uint64_t unit = byte_unit(history.peak_live_bytes);
  const Axis byte_axis = axis_for(history.peak_live_bytes, unit);
  const auto x_of = [&](std::uint64_t time) {
    return kLeft + static_cast<double>(time) / static_cast<double>(time_axis.end) * kInnerWidth;
  };
  const auto y_of = [&](std::uint64_t bytes) {
    return kTop + kInnerHeight -
           static_cast<double>(bytes) / static_cast<double>(byte_axis.end) * kInnerHeight;
  };

  // Grid lines with their labels.
  for (std::uint64_t bytes = 0; bytes <= byte_axis.end; bytes += byte_axis.step) {
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#ddd\"/>"
        "<text x=\"{3}\" y=\"{4:.1f}\" text-anchor=\"end\">{5}</text>\n",
        kLeft, y_of(bytes), kLeft + kInnerWidth, kLeft - 8, y_of(bytes) + 4, tick_bytes(bytes, unit));
  }
  for (std::uint64_t time = 0; time <= time_axis.end; time += time_axis.step) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#ddd\"/>"
        "<text x=\"{0:.1f}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
        x_of(time), kTop, kTop + kInnerHeight, kTop + kInnerHeight + 18, tick_time(time, time_axis.end));
  }
  svg += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#444\"/>\n"
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">time since the first record</text>\n"
      "<text x=\"18\" y=\"{}\" text-anchor=\"middle\" transform=\"rotate(-90 18 {})\">live bytes</text>\n",
      kLeft, kTop, kInnerWidth, kInnerHeight, kLeft + kInnerWidth / 2, kPlotHeight - 14,
      kTop + kInnerHeight / 2, kTop + kInnerHeight / 2);

  // The highest live value in each pixel column, then a step line through
  // the columns that have records.
  std::vector<std::optional<std::uint64_t>> columns(kInnerWidth + 1);
  for (const LivePoint& point : history.timeline) {
    const auto column = static_cast<std::size_t>(
        std::lround(static_cast<double>(point.time_us) / static_cast<double>(time_axis.end) * kInnerWidth));
    auto& highest = columns[std::min(column, columns.size() - 1)];
    highest = std::max(highest.value_or(0), point.live_bytes);
  }
  std::string points;
  std::optional<double> last_y;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    if (!columns[column]) continue;
    const double x = kLeft + static_cast<double>(column);
    const double y = y_of(*columns[column]);
    if (last_y) points += fmt::format("{:.1f},{:.1f} ", x, *last_y);
    points += fmt::format("{:.1f},{:.1f} ", x, y);
    last_y = y;
  }
  svg += fmt::format("<polyline fill=\"none\" stroke=\"#1f6feb\" stroke-width=\"1.5\" points=\"{}\"/>\n",
                     points);

  // The peak's label sits in the heading, where no line can run through it.
  svg += fmt::format(
      "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"#d1242f\"/>"
      "<text x=\"{}\" y=\"28\" text-anchor=\"end\" fill=\"#d1242f\">peak {} at {}</text>\n",
      x_of(history.peak_time_us), y_of(history.peak_live_bytes), kLeft + kInnerWidth,
      format_bytes(history.peak_live_bytes), format_time(history.peak_time_us));
  svg += "</svg>\n";
  return svg;
}

}  // namespace allocation_report

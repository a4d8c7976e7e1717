// The live-bytes chart and the units the report shows.

#include "live_bytes_plot.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace allocation_report {
namespace {

struct Point {
  double x;
  double y;
};

std::vector<Point> polyline_points(const std::string& svg) {
  const std::regex polyline(R"re(<polyline[^>]*points="([^"]*)")re");
  std::smatch match;
  std::vector<Point> points;
  if (!std::regex_search(svg, match, polyline)) return points;
  const std::string text = match[1];
  const std::regex pair(R"(([0-9.]+),([0-9.]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it) {
    points.push_back(Point{std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return points;
}

AllocationHistory history_with_spike() {
  // Live bytes climb slowly to 1,000, with one spike to 1,536 that lasts a
  // single microsecond among thousands of records.
  AllocationHistory history;
  for (std::uint64_t time = 0; time <= 4000; ++time) {
    const std::uint64_t live = time == 2000 ? 1536 : time / 4;
    history.timeline.push_back(LivePoint{time, live});
  }
  history.peak_live_bytes = 1536;
  history.peak_time_us = 2000;
  history.end_time_us = 4000;
  return history;
}

TEST(LiveBytesPlotTest, LineKeepsAShortSpikeAndMarksThePeak) {
  const std::string svg = render_live_bytes_svg(history_with_spike(), "Live bytes: <run>");
  EXPECT_TRUE(svg.starts_with("<svg "));
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("Live bytes: &lt;run&gt;"), std::string::npos);
  EXPECT_NE(svg.find("peak 1.5 KiB at 2.000 ms"), std::string::npos);

  const std::vector<Point> points = polyline_points(svg);
  ASSERT_FALSE(points.empty());
  EXPECT_LE(points.size(), 2u * (kPlotWidth + 1));
  double highest = points[0].y;  // SVG y grows downwards
  for (std::size_t index = 1; index < points.size(); ++index) {
    EXPECT_GE(points[index].x, points[index - 1].x) << "point " << index;
    highest = std::min(highest, points[index].y);
  }
  // The byte axis ends at 2 KiB, so the spike stands at 1536/2048 of the
  // plot's 310-pixel height above its bottom edge at y = 360.
  EXPECT_NEAR(highest, 360.0 - 310.0 * 1536.0 / 2048.0, 0.1);
  // Round labels: the byte axis in KiB, the time axis (4 ms) in ms.
  EXPECT_NE(svg.find(">2 KiB</text>"), std::string::npos);
  EXPECT_NE(svg.find(">4 ms</text>"), std::string::npos);
}

TEST(LiveBytesPlotTest, EmptyHistorySaysSo) {
  const std::string svg = render_live_bytes_svg(AllocationHistory{}, "empty");
  EXPECT_NE(svg.find("no records"), std::string::npos);
  EXPECT_EQ(svg.find("<polyline"), std::string::npos);
}

TEST(LiveBytesPlotTest, UnitsAreChosenBySize) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(format_bytes(3 * 1024 * 1024), "3.0 MiB");
  EXPECT_EQ(format_time(999), "999 us");
  EXPECT_EQ(format_time(12'345), "12.345 ms");
  EXPECT_EQ(format_time(2'500'000), "2.500 s");
}

}  // namespace
}  // namespace allocation_report

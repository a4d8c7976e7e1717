// Replays allocation records in dump order, which is the order in which the
// allocator queued them: a release is always queued before the allocation
// that reuses its address, so following the file order is enough to pair
// them.

#include "allocation_history.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace allocation_report {
namespace {

struct LiveBlock {
  std::uint64_t size;
  const Stack* stack;  // points into the records being replayed
};

}  // namespace

AllocationHistory replay(std::span<const kiln_base::AllocationRecord> records) {
  AllocationHistory history;
  history.timeline.reserve(records.size());
  std::unordered_map<std::uint64_t, LiveBlock> live;
  std::uint64_t clock = 0;
  for (const kiln_base::AllocationRecord& record : records) {
    clock = std::max(clock, record.time_us);
    if (record.is_release()) {
      ++history.releases;
      const auto found = live.find(record.address);
      if (found == live.end()) {
        ++history.unmatched_releases;
      } else {
        history.live_bytes -= found->second.size;
        live.erase(found);
      }
    } else {
      ++history.allocations;
      const auto [slot, inserted] = live.try_emplace(record.address, LiveBlock{record.size, &record.stack});
      if (!inserted) {
        ++history.reused_live_addresses;
        history.live_bytes -= slot->second.size;
        slot->second = LiveBlock{record.size, &record.stack};
      }
      history.live_bytes += record.size;
      if (history.live_bytes > history.peak_live_bytes) {
        history.peak_live_bytes = history.live_bytes;
        history.peak_time_us = clock;
      }
    }
    history.timeline.push_back(LivePoint{clock, history.live_bytes});
  }
  history.end_time_us = clock;
  history.live_blocks = live.size();

  std::map<Stack, LiveGroup> groups;
  for (const auto& [address, block] : live) {
    LiveGroup& group = groups[*block.stack];
    group.stack = *block.stack;
    group.bytes += block.size;
    ++group.blocks;
  }
  for (auto& [stack, group] : groups) history.live_groups.push_back(group);
  std::sort(history.live_groups.begin(), history.live_groups.end(),
            [](const LiveGroup& a, const LiveGroup& b) {
              if (a.bytes != b.bytes) return a.bytes > b.bytes;
              if (a.blocks != b.blocks) return a.blocks > b.blocks;
              return a.stack < b.stack;
            });
  return history;
}

}  // namespace allocation_report

/*
 * Keeps a table of streams with their limits and divides the latest network estimate among them.
 * Each change of the table or the estimate ends in Allocate, which works out all shares afresh and
 * then calls the observers whose share changed. There is no locking, so calls must not overlap.
 */
#include "kit/call/bitrate_allocator.h"

#include <algorithm>
#include <utility>

namespace webrtc {

void BitrateAllocator::AddObserver(BitrateAllocatorObserver* observer,
                                   const MediaStreamAllocationConfig& config) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.observer == observer; });
    if (it != entries_.end()) {
        it->config = config;
        // Forces a callback even if the new limits lead to the same share.
        it->notified = false;
    } else {
        entries_.push_back({.observer = observer,
                            .config = config,
                            .allocated = DataRate::Zero(),
                            .notified = false});
    }
    Allocate();
}

void BitrateAllocator::RemoveObserver(BitrateAllocatorObserver* observer) {
    std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer; });
    Allocate();
}

void BitrateAllocator::OnNetworkEstimateChanged(const TargetTransferRate& estimate) {
    estimate_ = estimate;
    Allocate();
}

DataRate BitrateAllocator::total_max_bitrate() const {
    DataRate total;
    for (const Entry& e : entries_) total = total + e.config.max_bitrate;
    return total;
}

DataRate BitrateAllocator::allocated(const BitrateAllocatorObserver* observer) const {
    for (const Entry& e : entries_) {
        if (e.observer == observer) return e.allocated;
    }
    return DataRate::Zero();
}

void BitrateAllocator::Allocate() {
    DataRate left = estimate_.target_rate;
    std::vector<DataRate> shares(entries_.size());
    std::vector<bool> served(entries_.size(), false);
    // Audio's minimum first, then the others' in order.
    for (bool audio : {true, false}) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            const DataRate min = entries_[i].config.min_bitrate;
            // A stream that does not fit is skipped, not the end of the pass: with 50 left and
            // minimums of 60 and 30, the first gets nothing and the second gets 30.
            if (entries_[i].config.audio != audio || min > left) continue;
            shares[i] = min;
            left = left - min;
            served[i] = true;
        }
    }
    // Audio up to its maximum.
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].config.audio || !served[i]) continue;
        const DataRate more = std::min(left, entries_[i].config.max_bitrate - shares[i]);
        shares[i] = shares[i] + more;
        left = left - more;
    }
    // The rest in even shares, each capped by its maximum; what a capped stream cannot take
    // goes round again.
    std::vector<size_t> open;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].config.audio && served[i]) open.push_back(i);
    }
    // Example: 900 left for two streams with room for 200 and 1000. Each is offered 450; the first
    // takes 200 and drops out, the second takes 450, and the remaining 250 go to the second in the
    // next round.
    while (!open.empty() && !left.IsZero()) {
        const DataRate each = DataRate::BitsPerSec(left.bps() / static_cast<int64_t>(open.size()));
        // The division rounds down, so less than one bit per second per stream ends the loop.
        if (each.IsZero()) break;
        std::vector<size_t> still_open;
        for (size_t i : open) {
            const DataRate give = std::min(each, entries_[i].config.max_bitrate - shares[i]);
            shares[i] = shares[i] + give;
            left = left - give;
            if (give == each) still_open.push_back(i);
        }
        // Nobody was capped, so only the remainder of the division is left.
        if (still_open.size() == open.size()) break;
        open = std::move(still_open);
    }

    // Observers hear of it after the table is settled: one may add or remove another.
    std::vector<std::pair<BitrateAllocatorObserver*, BitrateAllocationUpdate>> updates;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        // Only the share is compared; a change of loss or round trip alone triggers no callback.
        if (e.notified && e.allocated == shares[i]) continue;
        e.allocated = shares[i];
        e.notified = true;
        updates.emplace_back(e.observer,
                             BitrateAllocationUpdate{.target_bitrate = shares[i],
                                                     .packet_loss_ratio = estimate_.loss_ratio,
                                                     .round_trip_time = estimate_.round_trip_time});
    }
    for (const auto& [observer, update] : updates) observer->OnBitrateUpdated(update);
}

}  // namespace webrtc

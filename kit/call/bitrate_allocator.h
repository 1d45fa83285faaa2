// Shares the connection's target rate among its send streams. Every stream first gets its
// minimum (audio first, then the others in the order they were added; a stream whose minimum
// no longer fits gets nothing and should pause), then audio streams fill up to their maximum,
// then what is left is shared evenly among the other streams, up to each one's maximum.
#ifndef KIT_CALL_BITRATE_ALLOCATOR_H_
#define KIT_CALL_BITRATE_ALLOCATOR_H_

#include <vector>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/cc/network_types.h"

namespace webrtc {

struct BitrateAllocationUpdate {
    DataRate target_bitrate;
    double packet_loss_ratio = 0;
    TimeDelta round_trip_time = TimeDelta::PlusInfinity();
    bool operator==(const BitrateAllocationUpdate&) const = default;
};

class BitrateAllocatorObserver {
public:
    // The stream's share; zero means pause.
    virtual void OnBitrateUpdated(const BitrateAllocationUpdate& update) = 0;

protected:
    virtual ~BitrateAllocatorObserver() = default;
};

struct MediaStreamAllocationConfig {
    DataRate min_bitrate;
    DataRate max_bitrate = DataRate::Infinity();
    // Audio is served before the rest.
    bool audio = false;
};

class BitrateAllocator {
public:
    // Adds the observer, or changes its limits; it hears its share at once.
    void AddObserver(BitrateAllocatorObserver* observer, const MediaStreamAllocationConfig& config);
    void RemoveObserver(BitrateAllocatorObserver* observer);
    void OnNetworkEstimateChanged(const TargetTransferRate& estimate);

    // The sum of every stream's maximum: what the streams could use at most.
    DataRate total_max_bitrate() const;
    // The share an observer got last, zero when unknown.
    DataRate allocated(const BitrateAllocatorObserver* observer) const;

private:
    struct Entry {
        BitrateAllocatorObserver* observer;
        MediaStreamAllocationConfig config;
        DataRate allocated;
        bool notified = false;
    };

    void Allocate();

    std::vector<Entry> entries_;
    TargetTransferRate estimate_;
};

}  // namespace webrtc

#endif  // KIT_CALL_BITRATE_ALLOCATOR_H_

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sonorix::media::devices {

// The frames waiting for an audio device to play them. Remote audio arrives on the call's clock
// and the device plays on its own, so the two drift apart: when the device is slower, frames
// pile up and latency grows; when it is faster, it runs dry and plays silence.
//
// The queue holds at most kMaxFrames; past that the oldest frame is dropped. Below that bound it
// corrects drift: it watches how many frames were waiting at each pull over a window of
// kWindowPulls pulls, and when even the fewest of them stayed above kTargetFrames, that much
// latency was never needed, so one frame is dropped. A device that runs dry meets an empty queue
// and plays silence for that pull.
class PlayoutQueue {
public:
    using Frame = std::vector<uint8_t>;

    static constexpr size_t kMaxFrames = 10;
    static constexpr size_t kTargetFrames = 2;
    static constexpr size_t kWindowPulls = 100;

    void push(Frame frame);
    // The next frame to play; none when the queue has run dry.
    std::optional<Frame> pull();
    void clear();

    size_t size() const { return frames_.size(); }
    // Frames dropped so far, for the bound and for drift.
    uint64_t dropped() const { return dropped_; }

private:
    std::deque<Frame> frames_;
    size_t pulls_ = 0;
    size_t fewest_ = kMaxFrames;
    uint64_t dropped_ = 0;
};

} // namespace sonorix::media::devices

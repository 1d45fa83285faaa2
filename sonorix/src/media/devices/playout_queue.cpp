/*
 * Bounds the backlog when a frame is pushed and trims drift when one is pulled; both drop from the
 * front and add to the same count.
 */
#include "media/devices/playout_queue.hpp"

#include <algorithm>
#include <utility>

namespace sonorix::media::devices {

void PlayoutQueue::push(Frame frame) {
    if (frames_.size() >= kMaxFrames) {
        frames_.pop_front();
        ++dropped_;
    }
    frames_.push_back(std::move(frame));
}

std::optional<PlayoutQueue::Frame> PlayoutQueue::pull() {
    fewest_ = std::min(fewest_, frames_.size());
    if (++pulls_ == kWindowPulls) {
        // More than two frames were waiting at this pull too, so there is one to pop.
        if (fewest_ > kTargetFrames) {
            frames_.pop_front();
            ++dropped_;
        }
        pulls_ = 0;
        fewest_ = kMaxFrames;
    }
    if (frames_.empty()) {
        return std::nullopt;
    }
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

void PlayoutQueue::clear() {
    frames_.clear();
}

} // namespace sonorix::media::devices

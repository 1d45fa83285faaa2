// Places the frames of one video source on the sender's clock (the kit's monotonic clock), which
// the sender turns into RTP timestamps and refuses to see stand still or go back. The stamps of
// the frames may come from any clock: the kit's own for the library's readers, the wall clock or
// a monotonic clock of the script for pushed frames.
//
// Only the distances between the stamps of one time line are kept: its first frame is placed at
// the moment it arrives, each later one as far after it as its stamp is after the first. A time
// line ends with its source (restart) and wherever its stamps cannot be read as one clock any
// more: a stamp that does not advance, one that would place the frame ahead of now or more than
// kMaxLagMs behind it. A stamp of 0 (or below) means "captured now".
//
// Capture times are whole milliseconds, and each one is later than the one before, across time
// lines too: frames that arrive within one millisecond are placed a millisecond apart.
//
//   CaptureTimeline timeline;
//   frame.set_timestamp_ms(timeline.place(stampMs));   // for every frame
//   timeline.restart();                                // another source follows
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace wrtc::interfaces::media {

class CaptureTimeline {
public:
    // How far behind now a frame may be placed before its stamps are taken for another clock.
    static constexpr int64_t kMaxLagMs = 1000;

    // The next frame starts a new time line.
    void restart();
    // The capture time on the kit's clock, in milliseconds, of a frame stamped `stampMs`.
    int64_t place(int64_t stampMs);

private:
    std::mutex mutex;
    bool onTimeline = false;
    int64_t lastStampMs = 0;
    int64_t lastPlacedMs = 0;  // where the last stamp placed its frame, before the spacing
    std::optional<int64_t> lastCaptureMs;
};

}  // namespace wrtc::interfaces::media

// The capture times a video source gives the sender: on the kit's clock, in the spacing of the
// stamps while they read as one clock, never standing still or going back.
#include <wrtc/interfaces/media/capture_timeline.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/base/fake_clock.h"

namespace wrtc::interfaces::media {
namespace {

constexpr int64_t kTimelineStart = 10'000;         // the kit clock at the first frame, in ms
constexpr int64_t kWallStamp = 1'700'000'000'000;  // a wall-clock stamp (Date.now())
constexpr int64_t kRestartHere = std::numeric_limits<int64_t>::min();

struct TimelineStep {
    int64_t advanceMs;  // the kit clock moves by this much before the frame
    int64_t stamp;      // kRestartHere: no frame, the time line restarts
    int64_t expected;   // the frame's capture time, relative to kTimelineStart
};

struct TimelineCase {
    std::string name;
    std::vector<TimelineStep> steps;
};

TEST(CaptureTimelineTest, PlacesStampsOfAnyClockOnTheKitClock) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const TimelineCase cases[] = {
        {"stamps of the kit clock stay where they are",
         {{0, kTimelineStart, 0}, {33, kTimelineStart + 33, 33}, {33, kTimelineStart + 66, 66}}},
        {"wall-clock stamps keep their spacing from the first frame's arrival",
         {{0, kWallStamp, 0}, {33, kWallStamp + 33, 33}, {40, kWallStamp + 66, 66}}},
        {"monotonic stamps too", {{0, 1'500, 0}, {33, 1'533, 33}, {33, 1'566, 66}}},
        {"frames pushed late keep their spacing",
         {{0, kWallStamp, 0}, {50, kWallStamp + 33, 33}, {50, kWallStamp + 66, 66}}},
        {"frames of one millisecond are a millisecond apart",
         {{0, kTimelineStart, 0},
          {0, kTimelineStart, 1},
          {0, kTimelineStart, 2},
          {1, kTimelineStart + 1, 3},
          {5, kTimelineStart + 6, 6}}},
        {"a stamp that goes back starts a new time line",
         {{0, kWallStamp, 0}, {33, 5'000, 33}, {33, 5'033, 66}}},
        {"a stamp that does not advance starts a new time line",
         {{0, kWallStamp, 0}, {33, kWallStamp, 33}, {33, kWallStamp + 20, 53}}},
        {"a stamp that would be ahead of now starts a new time line",
         {{0, kWallStamp, 0}, {33, kWallStamp + 5'000, 33}, {33, kWallStamp + 5'033, 66}}},
        {"a stamp too far behind now starts a new time line",
         {{0, kWallStamp, 0}, {1'100, kWallStamp + 33, 1'100}, {33, kWallStamp + 66, 1'133}}},
        {"as far behind as allowed stays on the time line",
         {{0, kWallStamp, 0}, {1'033, kWallStamp + 33, 33}}},
        {"0 and below mean now, and break the time line",
         {{0, 0, 0}, {33, 0, 33}, {33, kWallStamp, 66}, {50, -5, 116}, {10, kWallStamp + 60, 126}}},
        {"a restart places the next frame at its arrival",
         {{0, kWallStamp, 0},
          {100, kRestartHere, 0},
          {0, kWallStamp + 33, 100},
          {33, kWallStamp + 66, 133}}},
        {"capture times stay ahead of those before a restart",
         {{0, kTimelineStart, 0},
          {0, kTimelineStart, 1},
          {0, kRestartHere, 0},
          {0, kWallStamp, 2}}},
        {"extreme stamps",
         {{0, 1, 0}, {33, max, 33}, {33, 2, 66}, {33, max - 1, 99}, {33, max, 100}}},
    };
    for (const TimelineCase& c : cases) {
        webrtc::ScopedFakeClock clock;
        clock.SetTime(webrtc::Timestamp::Millis(kTimelineStart));
        CaptureTimeline timeline;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const TimelineStep& step = c.steps[i];
            clock.AdvanceTime(webrtc::TimeDelta::Millis(step.advanceMs));
            if (step.stamp == kRestartHere) {
                timeline.restart();
                continue;
            }
            EXPECT_EQ(timeline.place(step.stamp) - kTimelineStart, step.expected)
                << c.name << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace wrtc::interfaces::media

// The playback loops on their own: which positions of which segment each medium delivers, when a
// segment is let go, and how often planning is asked for; stepped by hand, then on real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <wrtc/interfaces/mtproto/thread_buffer.hpp>

#include "kit/base/platform_thread.h"
#include "stream_harness.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using RequestType = ThreadBuffer::RequestType;
using Segment = ThreadBuffer::Segment;

// Hands out `count` segments one after another and records what the buffer does with them.
class Recorder {
public:
    explicit Recorder(int count) { add(count); }

    // `count` more segments, each a second after the one before.
    void add(int count) {
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i) {
            auto segment = std::make_shared<models::MediaSegment>();
            segment->timestamp = 1000 * added++;
            ready.push_back(segment);
        }
    }

    ThreadBuffer::FrameCallback frames() {
        return [this](webrtc::MediaType type, const Segment& segment, int64_t position) {
            std::lock_guard lock(mutex);
            threadNames.insert(webrtc::GetCurrentThreadName());
            positions[{segment->timestamp, type}].push_back(position);
        };
    }
    ThreadBuffer::SegmentCallback segments() {
        return [this]() -> Segment {
            std::lock_guard lock(mutex);
            return ready.empty() ? nullptr : ready.front();
        };
    }
    ThreadBuffer::RequestCallback requests() {
        return [this](RequestType type, const Segment& finished) {
            std::lock_guard lock(mutex);
            if (type == RequestType::CheckSegments) {
                ++checks;
                return;
            }
            if (!ready.empty() && ready.front() == finished) ready.pop_front();
            finishedTimestamps.push_back(finished->timestamp);
            changed.notify_all();
        };
    }

    // Waits (bounded) until `count` segments were finished.
    bool wait_finished(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return finishedTimestamps.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Segment> ready;
    std::map<std::pair<int64_t, webrtc::MediaType>, std::vector<int64_t>> positions;
    std::vector<int64_t> finishedTimestamps;
    std::set<std::string> threadNames;
    int checks = 0;
    int added = 0;
};

std::vector<int64_t> steps_of(int64_t step) {
    std::vector<int64_t> out;
    for (int64_t p = step; p <= 1000; p += step) out.push_back(p);
    return out;
}

TEST(ThreadBuffer, EachSegmentIsPlayedInWholeStepsBeforeTheNext) {
    Recorder recorder(3);
    ThreadBuffer buffer(recorder.frames(), recorder.segments(), recorder.requests(),
                        RenderPacing::manual_steps());
    int passes = 0;
    // Real-time order: audio every 10 ms, video every 8 ms.
    for (int ms = 0; ms < 3100; ++ms) {
        if (ms % 10 == 0) {
            buffer.step(webrtc::MediaType::AUDIO);
            ++passes;
        }
        if (ms % 8 == 0) {
            buffer.step(webrtc::MediaType::VIDEO);
            ++passes;
        }
    }
    EXPECT_EQ(recorder.finishedTimestamps, (std::vector<int64_t>{0, 1000, 2000}));
    for (int64_t timestamp : {0, 1000, 2000}) {
        SCOPED_TRACE(timestamp);
        EXPECT_EQ((recorder.positions[{timestamp, webrtc::MediaType::AUDIO}]), steps_of(10));
        EXPECT_EQ((recorder.positions[{timestamp, webrtc::MediaType::VIDEO}]), steps_of(8));
    }
    EXPECT_EQ(recorder.checks, passes / 2);
    EXPECT_TRUE(recorder.threadNames.count(webrtc::GetCurrentThreadName()));
}

TEST(ThreadBuffer, TheFasterMediumWaitsForTheOther) {
    Recorder recorder(2);
    ThreadBuffer buffer(recorder.frames(), recorder.segments(), recorder.requests(),
                        RenderPacing::manual_steps());
    for (int i = 0; i < 150; ++i) buffer.step(webrtc::MediaType::AUDIO);
    EXPECT_EQ((recorder.positions[{0, webrtc::MediaType::AUDIO}]), steps_of(10));
    EXPECT_TRUE(recorder.finishedTimestamps.empty());
    for (int i = 0; i < 125; ++i) buffer.step(webrtc::MediaType::VIDEO);
    EXPECT_TRUE(recorder.finishedTimestamps.empty()) << "let go on the next pass";
    buffer.step(webrtc::MediaType::VIDEO);
    EXPECT_EQ(recorder.finishedTimestamps, std::vector<int64_t>{0});
    EXPECT_EQ((recorder.positions[{1000, webrtc::MediaType::VIDEO}]), std::vector<int64_t>{8});
}

TEST(ThreadBuffer, WithoutSegmentsNothingIsDeliveredButPlanningGoesOn) {
    Recorder recorder(0);
    ThreadBuffer buffer(recorder.frames(), recorder.segments(), recorder.requests(),
                        RenderPacing::manual_steps());
    for (int i = 0; i < 10; ++i) {
        buffer.step(webrtc::MediaType::AUDIO);
        buffer.step(webrtc::MediaType::VIDEO);
    }
    EXPECT_TRUE(recorder.positions.empty());
    EXPECT_EQ(recorder.checks, 10);
}

TEST(ThreadBuffer, ThreadsPlaySegmentsBackToBackAndStopWhenDestroyed) {
    testing::SteppedPacing clock(std::chrono::milliseconds(1000));
    Recorder recorder(4);
    {
        ThreadBuffer buffer(recorder.frames(), recorder.segments(), recorder.requests(),
                            RenderPacing{&clock, false});
        const testing::AtExit runFree([&] { clock.run_free(); });
        // Time moves on 2 ms at a time (every step falls on one), each move once both loops
        // sleep: they play in real-time order, however their threads are scheduled.
        ASSERT_TRUE(clock.wait_asleep(2));
        for (int ms = 0; ms < 4100; ms += 2) {
            clock.advance(std::chrono::milliseconds(2));
            ASSERT_TRUE(clock.wait_asleep(2)) << "at " << ms << " ms";
        }
    }
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.finishedTimestamps, (std::vector<int64_t>{0, 1000, 2000, 3000}));
    for (int64_t timestamp : {0, 1000, 2000, 3000}) {
        EXPECT_EQ((recorder.positions[{timestamp, webrtc::MediaType::AUDIO}]), steps_of(10));
        EXPECT_EQ((recorder.positions[{timestamp, webrtc::MediaType::VIDEO}]), steps_of(8));
    }
    EXPECT_EQ(recorder.threadNames, std::set<std::string>{"ThreadBuffer"});
    EXPECT_GT(recorder.checks, 0);
}

// Video whose pictures take longer to decode than to show: audio does not wait for it once the
// segment's time is up, and video takes up the segment audio is playing when it comes back. The
// loops pace themselves on a time the test moves while they sleep, so every move makes exactly
// the passes that fall due by then, however the threads are scheduled.
TEST(ThreadBuffer, AudioGoesOnWhenVideoIsLate) {
    using std::chrono::milliseconds;
    testing::SteppedPacing clock(milliseconds(1000));
    Recorder recorder(0);
    testing::SlowPicture picture;
    const auto frames = recorder.frames();
    bool first = true;
    ThreadBuffer buffer(
        [&](webrtc::MediaType type, const Segment& segment, int64_t position) {
            frames(type, segment, position);
            if (type == webrtc::MediaType::VIDEO && std::exchange(first, false)) picture.decode();
        },
        recorder.segments(), recorder.requests(), RenderPacing{&clock, false});
    const testing::AtExit release([&] {
        picture.release();
        clock.run_free();
    });
    const auto audioOf = [&](int64_t timestamp) {
        return recorder.positions[{timestamp, webrtc::MediaType::AUDIO}];
    };
    const auto videoOf = [&](int64_t timestamp) {
        return recorder.positions[{timestamp, webrtc::MediaType::VIDEO}];
    };

    // Both loops made their first pass with nothing to play.
    ASSERT_TRUE(clock.wait_asleep(2));
    recorder.add(2);
    // 120 audio passes fall due at the segment's first instant: its 100 steps and 20 more, in
    // which audio waits for the video held in its first picture.
    clock.advance(milliseconds(1200));
    ASSERT_TRUE(picture.wait_decoding());
    ASSERT_TRUE(clock.wait_asleep(1));
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_TRUE(recorder.finishedTimestamps.empty());
        EXPECT_EQ(audioOf(0), steps_of(10));
        EXPECT_EQ(videoOf(0), std::vector<int64_t>{8});
    }
    // Within the segment's time audio waits for video, as ever.
    clock.advance(milliseconds(990));
    ASSERT_TRUE(clock.wait_asleep(1));
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_TRUE(recorder.finishedTimestamps.empty());
    }
    // Its time is up: the rest of its video is skipped and audio plays the next segment.
    clock.advance(milliseconds(10));
    ASSERT_TRUE(clock.wait_asleep(1));
    clock.advance(milliseconds(990));
    ASSERT_TRUE(clock.wait_asleep(1));
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.finishedTimestamps, std::vector<int64_t>{0});
        EXPECT_EQ(audioOf(1000), steps_of(10));
        EXPECT_EQ(videoOf(0), std::vector<int64_t>{8});
        EXPECT_TRUE(videoOf(1000).empty());
    }
    // Back, video catches up within the segment audio is playing, and both finish it.
    picture.release();
    ASSERT_TRUE(recorder.wait_finished(2));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.finishedTimestamps, (std::vector<int64_t>{0, 1000}));
    EXPECT_EQ(audioOf(0), steps_of(10));
    EXPECT_EQ(audioOf(1000), steps_of(10));
    EXPECT_EQ(videoOf(0), std::vector<int64_t>{8});
    EXPECT_EQ(videoOf(1000), steps_of(8));
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto

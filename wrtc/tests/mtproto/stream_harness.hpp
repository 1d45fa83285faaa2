// Drives a broadcast stream deterministically: the kit clock is a fake clock, playback runs in
// manual steps, and the host's side (time and part answers) and the frame sinks are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <vector>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>

#include "kit/base/fake_clock.h"
#include "part_fixtures.hpp"

namespace wrtc::models {
// Readable requests in test failures.
void PrintTo(const SegmentPartRequest& request, std::ostream* out);
}  // namespace wrtc::models

namespace wrtc::interfaces::mtproto::testing {

using Request = models::SegmentPartRequest;
using Status = models::MediaSegment::Part::Status;

// Paces playback threads as fast as they can go: time stands still, and a wait is the shortest
// real sleep. (A loop that only yielded would be put behind every other runnable thread on each
// pass, and on a loaded machine crawl.)
class FastPacing final : public utils::PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(1));
    }
    void sleep_for(std::chrono::nanoseconds, std::stop_token) const override {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
};

// Paces playback threads on a time that moves only when the test moves it: a loop's wait ends
// once the time has reached its next frame, so what the loops do between two moves does not
// depend on how the threads are scheduled. The test moves the time only while every loop sleeps
// or is held by the test (in a frame callback), so that no loop reads it in the middle of a pass.
class SteppedPacing final : public utils::PacingClock {
public:
    explicit SteppedPacing(std::chrono::milliseconds start);

    std::chrono::steady_clock::time_point now() const override;
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const override;

    // Moves the time on; the loops whose next frame it reached wake and catch up.
    void advance(std::chrono::milliseconds by);
    // Waits until exactly `count` loops sleep for a time still ahead (the others being held by
    // the test); false if that does not come within 30 s.
    [[nodiscard]] bool wait_asleep(size_t count) const;
    // From now on no wait sleeps: lets the loops end when their buffer joins them.
    void run_free();

private:
    size_t asleep_locked() const;

    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    int64_t nanos;
    bool free = false;
    // The wake times of the loops sleeping now.
    mutable std::multiset<int64_t> wakeTimes;
};

// Runs `action` when it goes. Declared after a buffer or stream, it runs before that joins its
// loops, whatever the test found: to release what holds them.
class AtExit {
public:
    explicit AtExit(std::function<void()> action) : action(std::move(action)) {}
    ~AtExit() { action(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    std::function<void()> action;
};

// A picture that decodes until the test lets it end: decode() holds the loop that calls it.
class SlowPicture {
public:
    void decode() {
        std::unique_lock lock(mutex);
        decoding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    // Waits until a loop is held; false if none is within 30 s.
    [[nodiscard]] bool wait_decoding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return decoding; });
    }
    // Ends this decoding and every later one.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool decoding = false;
    bool released = false;
};

// The local UTC time the streams of the tests start at, in milliseconds.
inline constexpr int64_t kStartMs = 1'700'000'000'500;

// Frames as the sinks got them, with the harness time (ms of play) they came at.
struct AudioRecord {
    int64_t tick = 0;
    uint32_t ssrc = 0;
    std::vector<int16_t> samples;
    uint32_t sampleRate = 0;
    size_t channels = 0;
    size_t size = 0;
};

struct VideoRecord {
    int64_t tick = 0;
    uint32_t ssrc = 0;
    bool isScreencast = false;
    int64_t timestamp = 0;
    int width = 0;
    int height = 0;
};

class StreamHarness {
public:
    // A part for a request, or none to leave the request unanswered.
    using Answerer = std::function<std::optional<Bytes>(const Request&)>;

    explicit StreamHarness(bool isRTMP, int64_t startMs = kStartMs);
    ~StreamHarness();

    MTProtoStream& stream() { return *stream_; }
    webrtc::FakeClock& clock() { return clock_; }

    // Runs every task that is due on the stream's thread, and what those post in turn.
    void flush();
    // Flushes, makes one audio and one video pass (one planning and request pass), flushes.
    void pass();
    // Moves the clock on and runs what fell due.
    void advance(int64_t ms);
    // Plays `ms` milliseconds in real-time order: an audio step every 10 ms, a video step every
    // 8 ms, the clock moved 1 ms at a time.
    void play(int64_t ms);

    // The part requests made since the last call, in order.
    std::vector<Request> take_requests();
    int time_requests() const;
    // Answers every request as it is made, with SUCCESS and the answerer's bytes.
    void auto_answer(Answerer answerer);
    void answer(const Request& request, Status status, std::optional<Bytes> data);
    // Answers every time request with `timestamp`.
    void auto_answer_time(int64_t timestamp);

    std::vector<AudioRecord> audio() const;
    std::vector<VideoRecord> video() const;
    void clear_frames();

private:
    webrtc::ScopedFakeClock clock_;
    std::unique_ptr<utils::SafeThread> thread_;
    std::shared_ptr<MTProtoStream> stream_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    int timeRequests_ = 0;
    std::optional<int64_t> timeAnswer_;
    Answerer answerer_;
    std::vector<AudioRecord> audio_;
    std::vector<VideoRecord> video_;
    std::atomic<int64_t> tick_{0};
};

// Segment ids of the first planning at kStartMs: timestamps start 2 s in the past, on whole
// seconds, and a segment's id is its timestamp plus one second.
inline constexpr int64_t kFirstTimestamp = 1'699'999'998'000;

}  // namespace wrtc::interfaces::mtproto::testing

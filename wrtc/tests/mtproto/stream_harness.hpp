// Drives a broadcast stream deterministically: the kit clock is a fake clock, playback runs in
// manual steps, and the host's side (time and part answers) and the frame sinks are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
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

// Paces playback threads without ever sleeping: they run as fast as they can.
class FastPacing final : public utils::PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(1));
    }
    void sleep_for(std::chrono::nanoseconds, std::stop_token) const override {
        std::this_thread::yield();
    }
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

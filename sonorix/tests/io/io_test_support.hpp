#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <wrtc/utils/sync_helper.hpp>

#include "io/base_io.hpp"
#include "media/base_sink.hpp"

namespace sonorix::io::testing {

// Bound for every wait in these tests; nothing should come near it.
inline constexpr std::chrono::seconds kDeadline{10};

constexpr uint64_t kAudioFrameTime = 10'000'000;
// 10 ms of 48 kHz stereo 16-bit PCM.
constexpr uint64_t kStereo48kFrame = 1920;

class TestSink : public media::BaseSink {
public:
    TestSink(uint64_t frameSize, uint64_t frameTime) : size_(frameSize), time_(frameTime) {}
    uint64_t frame_size() const override { return size_; }
    uint64_t frame_rate() const override { return time_ == 0 ? 0 : 1'000'000'000 / time_; }
    uint64_t frame_time() const override { return time_; }

private:
    uint64_t size_;
    uint64_t time_;
};

// Records what a reader delivers and when its end is reported.
class Collector {
public:
    void attach(BaseReader& reader) {
        reader.on_data(
            [this](FrameBuffer frame, wrtc::models::FrameData) { add(std::move(frame)); });
        reader.on_eof([this] { end(); });
    }
    void attach_eof(BaseIO& io) {
        io.on_eof([this] { end(); });
    }

    void add(FrameBuffer frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        times_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex_);
        ++ends_;
        changed_.notify_all();
    }

    bool wait_for_end() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [this] { return ends_ > 0; });
    }
    bool wait_for_frames(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return frames_.size() >= count; });
    }

    std::vector<FrameBuffer> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    int ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FrameBuffer> frames_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    int ends_ = 0;
};

// A frame whose bytes all encode its index, so order and identity can be checked.
inline FrameBuffer numbered_frame(uint64_t index, uint64_t frameSize) {
    FrameBuffer frame(frameSize);
    for (uint64_t i = 0; i < frameSize; ++i) {
        frame[i] = static_cast<uint8_t>((index * 7 + i) & 0xff);
    }
    return frame;
}

inline std::vector<uint8_t> numbered_frames(uint64_t count, uint64_t frameSize) {
    std::vector<uint8_t> bytes;
    for (uint64_t n = 0; n < count; ++n) {
        const auto frame = numbered_frame(n, frameSize);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return (root_ / name).string(); }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::filesystem::path root_;
};

std::vector<uint8_t> read_file(const std::string& path);

// Runs fn on another thread; false when it has not returned within the deadline (the thread is
// then left behind, and the test fails instead of hanging).
bool returns_within(std::function<void()> fn, std::chrono::milliseconds limit);

// Whether any process of the given process group still exists.
bool process_group_alive(int pgid);

// Waits until every other thread of this process has ended or is blocked: asleep at two looks in
// a row with no wake-up in between. Then nothing inside the process is left to move on unless
// the caller, a timer or outside input wakes it, so what has not happened by then does not
// happen. False when that took longer than the test deadline.
bool other_threads_blocked();

// Virtual time for the pacing clock: sleeping moves it on at once.
class FakePacingClock final : public wrtc::utils::PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
    }
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token) const override {
        nanos_ += duration.count();
    }

private:
    // Starts well after the epoch: a zero time point means "now" to the pacing clock.
    mutable std::atomic<int64_t> nanos_{1'000'000'000'000};
};

}  // namespace sonorix::io::testing

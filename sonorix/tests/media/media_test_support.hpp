/*
 * Collects what the media code under test delivers and stands in for its clock and connection.
 * Delivering threads store through Waitable's update, which changes the state under one mutex and
 * wakes the waiters; test threads wait with a predicate or take a snapshot through an accessor
 * that locks the same mutex. FakeConnection works this way too: it keeps the tracks, sinks and
 * switches it is given, so that a test can act as the remote side. FakePacingClock stands apart,
 * with its own mutex and a time that moves only when it is told to sleep or advance.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>
#include <wrtc/interfaces/network_interface.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/utils/exceptions.hpp>
#include <wrtc/utils/sync_helper.hpp>

#include "io/base_io.hpp"
#include "kit/audio/audio_track_sink.h"
#include "kit/base/testing/log_capture.h"
#include "kit/pc/media_stream_interface.h"

namespace sonorix::media::testing {

// Bound for every wait in these tests; nothing should come near it.
inline constexpr std::chrono::seconds kDeadline{10};

// The texts of the captured lines that contain `needle`, without the "(file:line): " prefix.
inline std::vector<std::string> lines_with(const webrtc::LogCapture& capture,
                                           const std::string& needle) {
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
        std::string text = line.text;
        // Cuts at the first "): ", so "(a.cc:7): text" leaves "text"; a line without that mark is
        // kept whole.
        if (const auto start = text.find("): "); start != std::string::npos) {
            text = text.substr(start + 3);
        }
        // Trailing newlines go, so that tests can compare whole texts with plain literals.
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // The search comes after the cut, so a needle that occurs only in the file name does not
        // match. An empty needle matches every line.
        if (text.find(needle) != std::string::npos) {
            texts.push_back(text);
        }
    }
    return texts;
}

// Waits on its own condition until a predicate over the guarded state holds.
class Waitable {
public:
    // The predicate runs with mutex_ held, so it must read the guarded fields directly: an
    // accessor that locks mutex_ again would deadlock. It is checked before the first wait too, so
    // a change made earlier is not missed. The result is false when the deadline passes and the
    // predicate still does not hold.
    template <typename Predicate>
    bool wait(Predicate&& predicate) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, predicate);
    }

protected:
    // Notified under the lock: a waiter that returns may destroy this at once.
    template <typename Change>
    void update(Change&& change) {
        // The change runs under this lock, so it must not call a locking accessor or update
        // itself.
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    // Protected rather than private because the accessors of the derived classes lock it for their
    // snapshots; mutable because those accessors are const.
    mutable std::mutex mutex_;

private:
    mutable std::condition_variable changed_;
};

// The batches of converted audio a receiver hands on: ssrc and samples.
class AudioRecorder : public Waitable {
public:
    using Batch = std::vector<std::pair<uint32_t, std::vector<int16_t>>>;

    // The samples are copied before the lock is taken, so waiters are held up only for the final
    // move into batches_.
    void add(const io::AudioFrames& frames) {
        Batch batch;
        for (const auto& [ssrc, frame] : frames) {
            // frame.second is a size in bytes, so 960 bytes become 480 samples of 16 bits.
            std::vector<int16_t> samples(frame.second / 2);
            std::memcpy(samples.data(), frame.first.get(), samples.size() * 2);
            batch.emplace_back(ssrc, std::move(samples));
        }
        update([&] { batches_.push_back(std::move(batch)); });
    }
    size_t batches() const {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }
    // At least one batch must have arrived, since back() on an empty vector is undefined: check
    // batches() or wait first.
    Batch last() const {
        std::lock_guard lock(mutex_);
        return batches_.back();
    }

private:
    std::vector<Batch> batches_;
};

// Frames for the script, as a receiver or the stream manager hands them on.
class FrameRecorder : public Waitable {
public:
    void add(uint32_t ssrc, std::vector<uint8_t> data, wrtc::models::FrameData frameData) {
        // Builds the Frame in place from its three parts; the data is moved, so the recorder owns
        // the bytes.
        update([&] { frames_.emplace_back(ssrc, std::move(data), frameData); });
    }
    std::vector<wrtc::models::Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::vector<wrtc::models::Frame> frames_;
};

// What reaches the sink that a connection attaches to an outgoing audio track.
class KitAudioSink : public webrtc::AudioTrackSinkInterface, public Waitable {
public:
    struct Block {
        // The address as passed in, kept so that a test can tell whether the block was handed on
        // without a copy. Compare it but do not read through it; the contents are in `bytes`.
        const void* data = nullptr;
        std::vector<uint8_t> bytes;
        int rate = 0;
        size_t channels = 0;
        size_t frames = 0;
        std::optional<int64_t> captureMs;
        std::chrono::steady_clock::time_point at;  // on the pacing clock, when one is given
    };

    explicit KitAudioSink(const wrtc::utils::PacingClock* clock = nullptr) : clock_(clock) {}

    void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                size_t number_of_channels, size_t number_of_frames,
                std::optional<int64_t> capture_ms) override {
        Block block;
        block.data = audio_data;
        // A frame here is one sample for each channel: 480 frames of 2 channels at 16 bits give
        // 480 × 2 × 2 = 1920 bytes.
        const size_t size = number_of_frames * number_of_channels * (bits_per_sample / 8);
        const auto* bytes = static_cast<const uint8_t*>(audio_data);
        block.bytes.assign(bytes, bytes + size);
        block.rate = sample_rate;
        block.channels = number_of_channels;
        block.frames = number_of_frames;
        block.captureMs = capture_ms;
        // Read on the delivering thread and before update takes the lock. With a FakePacingClock
        // this read also becomes the point from which that thread's next sleep is measured.
        if (clock_ != nullptr) {
            block.at = clock_->now();
        }
        update([&] { blocks_.push_back(std::move(block)); });
    }
    int blocks() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(blocks_.size());
    }
    // Needs at least one block, as back() on an empty vector is undefined.
    Block last() const {
        std::lock_guard lock(mutex_);
        return blocks_.back();
    }
    std::vector<Block> all() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

private:
    const wrtc::utils::PacingClock* clock_;
    std::vector<Block> blocks_;
};

// What reaches the sink that a connection attaches to an outgoing video track.
class KitVideoSink : public webrtc::VideoSinkInterface<webrtc::VideoFrame>, public Waitable {
public:
    explicit KitVideoSink(const wrtc::utils::PacingClock* clock = nullptr) : clock_(clock) {}

    void OnFrame(const webrtc::VideoFrame& frame) override {
        const auto at = clock_ != nullptr ? clock_->now() : std::chrono::steady_clock::time_point{};
        // Both vectors grow in the same update, so times_[i] belongs to frames_[i] whenever the
        // lock is free. Without a clock the time is the epoch value.
        update([&] {
            frames_.push_back(frame);
            times_.push_back(at);
        });
    }
    int frames() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(frames_.size());
    }
    bool wait_for_frames(size_t count) const {
        // Reads frames_ itself, since wait already holds the mutex that frames() would lock.
        return wait([&] { return frames_.size() >= count; });
    }
    webrtc::VideoFrame last() const {
        std::lock_guard lock(mutex_);
        return frames_.back();
    }
    std::vector<webrtc::VideoFrame> all() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    const wrtc::utils::PacingClock* clock_;
    std::vector<webrtc::VideoFrame> frames_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// A pacing clock that never sleeps: a thread that would sleep moves the time to the end of its
// sleep instead, unless another thread has already moved it further. Each paced thread thus
// runs as fast as it can while the clock shows when it would have delivered each frame: never
// before its schedule, and the clock ends at the end of the longest schedule.
class FakePacingClock : public wrtc::utils::PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        // Remembers the time this thread was told, which is where its next sleep starts.
        lastRead() = now_;
        return now_;
    }
    // Time passing without any paced thread (a pause, say).
    void advance(std::chrono::nanoseconds duration) {
        // Leaves lastRead alone: a thread that read the clock before this call and then sleeps for
        // less than `duration` does not move the time.
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    }
    // The stop token is ignored because nothing here blocks. lastRead is not moved either, so two
    // sleeps without a now() between them start from the same point.
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token) const override {
        std::lock_guard lock(mutex_);
        // Measured from the thread's own last read, not from now_. If two threads both read 1000 s
        // and each sleeps 10 ms, both wake at 1000.010 s; adding to now_ would put the second at
        // 1000.020 s.
        const auto wakeUp =
            lastRead() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
        now_ = std::max(now_, wakeUp);
    }

private:
    static std::chrono::steady_clock::time_point& lastRead() {
        // One value per thread, shared by all clocks of this class that the thread uses. It starts
        // at the epoch, so a thread that sleeps before it has read any clock normally leaves now_
        // as it is.
        static thread_local std::chrono::steady_clock::time_point read;
        return read;
    }

    mutable std::mutex mutex_;
    // Mutable because sleep_for is const yet moves the time.
    mutable std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

// A connection that only records what the stream manager asks of it.
class FakeConnection : public wrtc::interfaces::NetworkInterface, public Waitable {
public:
    ~FakeConnection() override { close(); }

    void open() override {}
    void send_data_channel_message(const bytes::binary&) const override {}
    void add_ice_candidate(const wrtc::models::IceCandidate&) const override {}

    std::unique_ptr<wrtc::interfaces::media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) override {
        const std::string kind = track->kind();
        // Checked before anything is recorded, so a rejected track leaves no entry in outgoing_.
        if (kind != webrtc::MediaStreamTrackInterface::kAudioKind &&
            kind != webrtc::MediaStreamTrackInterface::kVideoKind) {
            throw wrtc::RTCException("Unsupported track type");
        }
        update([&] { outgoing_.push_back(track); });
        const std::string id = track->id();
        return std::make_unique<wrtc::interfaces::media::tracks::MediaTrackInterface>(
            [this, id](bool enabled) { update([&] { switches_.emplace_back(id, enabled); }); });
    }
    void add_incoming_audio_track(
        const std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink>& sink) override {
        update([&] { audioSink_ = sink; });
    }
    void add_incoming_video_track(
        const std::weak_ptr<wrtc::interfaces::media::RemoteVideoSink>& sink,
        bool isScreen) override {
        // Screen and camera have a slot each; a later call for the same slot replaces its sink.
        update([&] { (isScreen ? screenSink_ : cameraSink_) = sink; });
    }
    wrtc::ConnectionMode get_connection_mode() const override { return mode.load(); }
    void enable_audio_incoming(bool enable) override {
        // Keeps just the latest wish per key. A key missing from wanted() means that kind was
        // never asked for, which differs from false.
        update([&] { wanted_["audio"] = enable; });
    }
    void enable_video_incoming(bool enable, bool isScreen) override {
        update([&] { wanted_[isScreen ? "screen" : "camera"] = enable; });
    }

    // Atomic because tests set it while other threads may ask for the mode. Setting it bypasses
    // update and so wakes no waiter.
    std::atomic<wrtc::ConnectionMode> mode{wrtc::ConnectionMode::None};

    std::vector<webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> outgoing() const {
        std::lock_guard lock(mutex_);
        return outgoing_;
    }
    webrtc::AudioTrackInterface* audio_track(size_t index = 0) const {
        // at() throws std::out_of_range when no such track was added, and the cast gives null for
        // a track of another kind. The raw pointer outlives the temporary copy because outgoing_
        // keeps its reference as long as the connection lives.
        return dynamic_cast<webrtc::AudioTrackInterface*>(outgoing().at(index).get());
    }
    webrtc::VideoTrackInterface* video_track(size_t index = 0) const {
        return dynamic_cast<webrtc::VideoTrackInterface*>(outgoing().at(index).get());
    }
    std::vector<std::pair<std::string, bool>> switches() const {
        std::lock_guard lock(mutex_);
        return switches_;
    }
    std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> audio_sink() const {
        std::lock_guard lock(mutex_);
        // The connection holds the sinks weakly, so this is null before a sink is added and again
        // once its owner has let it go.
        return audioSink_.lock();
    }
    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> video_sink(bool isScreen) const {
        std::lock_guard lock(mutex_);
        return (isScreen ? screenSink_ : cameraSink_).lock();
    }
    std::map<std::string, bool> wanted() const {
        std::lock_guard lock(mutex_);
        return wanted_;
    }

private:
    std::vector<webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> outgoing_;
    std::vector<std::pair<std::string, bool>> switches_;
    std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink> audioSink_;
    std::weak_ptr<wrtc::interfaces::media::RemoteVideoSink> cameraSink_;
    std::weak_ptr<wrtc::interfaces::media::RemoteVideoSink> screenSink_;
    std::map<std::string, bool> wanted_;
};

} // namespace sonorix::media::testing

/*
 * Mixed frames pass from on_data() through a bounded queue to one writer thread, which calls the
 * subclass's write() with the lock released. The mutex guards the queue, failed_ and the clearing
 * of running, so the waiting writer cannot miss a change. The writer ends either through stop() or
 * through a throwing write(), and run_writer() tells the two apart by whether running is still
 * set.
 */
#include "io/threaded_audio_mixer.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "kit/base/logging.h"

namespace sonorix::io {

namespace {
// How long past one frame duration the writer waits before it writes silence.
constexpr std::chrono::milliseconds kSilenceGrace{20};
constexpr const char* kThreadName = "ThreadedMixer";
} // namespace

ThreadedAudioMixer::ThreadedAudioMixer(media::BaseSink* sink) : BaseIO(sink), AudioMixer(sink) {}

ThreadedAudioMixer::~ThreadedAudioMixer() {
    stop();
}

void ThreadedAudioMixer::open() {
    // Started once: after a failed write the writer stays stopped.
    if (sink == nullptr || started_.exchange(true)) {
        return;
    }
    running = true;
    // Read once and handed to the thread by value, so silent frames keep this size if the sink is
    // configured again later.
    const uint64_t frameSize = sink->frame_size();
    const uint64_t frameTime = sink->frame_time();
    thread_ = webrtc::PlatformThread::SpawnJoinable(
        [this, frameSize, frameTime] { run_writer(frameSize, frameTime); }, kThreadName,
        webrtc::ThreadAttributes().SetPriority(webrtc::ThreadPriority::kRealtime));
}

void ThreadedAudioMixer::on_data(FrameBuffer frame) {
    {
        std::lock_guard lock(mutex_);
        if (failed_) {
            return;
        }
        // With 100 frames queued, the next one evicts the front and the size stays at 100. Only
        // the first drop is logged.
        if (queue_.size() >= kMaxQueuedFrames) {
            queue_.pop_front();
            if (dropped_++ == 0) {
                RTC_LOG(LS_WARNING) << "Audio writer falls behind, dropping the oldest frames";
            }
        }
        queue_.push_back(std::move(frame));
    }
    wake_.notify_one();
}

bool ThreadedAudioMixer::stopped() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void ThreadedAudioMixer::stop() {
    // An end caused by stopping is not reported.
    eofCallback = nullptr;
    {
        // Without the lock, the writer could test its condition just before the change, miss the
        // notification and sleep on until its deadline.
        std::lock_guard lock(mutex_);
        running = false;
    }
    wake_.notify_all();
    // Must come before Finalize(), which joins the thread and would otherwise wait for a blocked
    // write.
    interrupt_writes();
    if (!thread_.empty()) {
        thread_.Finalize();
    }
}

void ThreadedAudioMixer::run_writer(uint64_t frameSize, uint64_t frameTime) {
    const auto silenceAfter = std::chrono::nanoseconds(frameTime) + kSilenceGrace;
    while (running) {
        FrameBuffer frame;
        {
            std::unique_lock lock(mutex_);
            // Set anew on each pass, so time spent in write() does not count: 10 ms frames give a
            // 30 ms wait.
            const auto deadline = std::chrono::steady_clock::now() + silenceAfter;
            wake_.wait_until(lock, deadline, [this] { return !running || !queue_.empty(); });
            if (!running) {
                break;
            }
            if (queue_.empty()) {
                frame.assign(frameSize, 0);
            } else {
                frame = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        try {
            write(frame);
        } catch (const std::exception& e) {
            RTC_LOG(LS_WARNING) << "Audio writer stopped: " << e.what();
            break;
        } catch (...) {
            RTC_LOG(LS_WARNING) << "Audio writer stopped";
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // stop() clears running before the loop can see it, so a flag still set here means that
        // write() threw.
        if (running) {
            // Stopped by a failed write rather than by stop(): later frames have nowhere to go.
            failed_ = true;
            queue_.clear();
        }
        running = false;
    }
    eofCallback();
}

} // namespace sonorix::io

#include "io/threaded_reader.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "kit/base/logging.h"

namespace sonorix::io {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// One read fetches a tenth of a second of frames.
constexpr uint64_t kReadsPerSecond = 10;
constexpr const char* kThreadNamePrefix = "ThreadedReader_";

// The reader and thread index of the reader thread running on this thread, if any.
thread_local const ThreadedReader* currentReader = nullptr;
thread_local size_t currentIndex = 0;
} // namespace

ThreadedReader::ThreadedReader(media::BaseSink* sink, size_t threadCount,
                               const wrtc::utils::PacingClock& clock)
    : BaseIO(sink),
      BaseReader(sink),
      wrtc::utils::SyncHelper(std::chrono::nanoseconds(sink->frame_time()), clock),
      threadCount_(threadCount) {
    threads_.reserve(threadCount);
}

ThreadedReader::~ThreadedReader() = default;

uint64_t ThreadedReader::frames_per_read(uint64_t frameTime) {
    if (frameTime == 0) {
        return 1;
    }
    const uint64_t framesPerSecond = kNanosPerSecond / frameTime;
    return std::max<uint64_t>(framesPerSecond / kReadsPerSecond, 1);
}

bool ThreadedReader::set_enabled(bool value) {
    std::unique_lock lock(mutex_);
    const bool changed = BaseReader::set_enabled(value);
    if (value) {
        lock.unlock();
        wake_.notify_all();
        return changed;
    }
    // A frame handed over before the flag changed may still be in the callback; once it is
    // through, every thread sees the flag before its next frame.
    const auto self = std::this_thread::get_id();
    wake_.wait(lock, [this, self] { return !delivering_ || deliverer_ == self; });
    return changed;
}

void ThreadedReader::run(ReadFunction read) {
    if (started_.exchange(true)) {
        return;
    }
    running = true;
    synchronize_time();
    if (threadCount_ == 0 || sink == nullptr) {
        return;
    }
    const uint64_t framesPerRead = frames_per_read(sink->frame_time());
    const std::string name = kThreadNamePrefix + std::to_string(threadCount_);
    // The threads wait for the lock before they do anything, so none can end, and close the
    // reader from its callback, before every one is counted and stored.
    std::lock_guard lock(mutex_);
    activeThreads_ = threadCount_;
    for (size_t i = 0; i < threadCount_; ++i) {
        const uint64_t frameSize = sink->frame_size();
        threads_.push_back(webrtc::PlatformThread::SpawnJoinable(
            [this, i, frameSize, framesPerRead, read] {
                run_thread(i, frameSize, framesPerRead, read);
            },
            name, webrtc::ThreadAttributes().SetPriority(webrtc::ThreadPriority::kRealtime)));
    }
}

void ThreadedReader::close() {
    std::vector<webrtc::PlatformThread> threads;
    {
        std::lock_guard lock(mutex_);
        dataCallback = nullptr;
        eofCallback = nullptr;
        running = false;
        threads.swap(threads_);
    }
    wake_.notify_all();
    interrupt_reads();
    // A thread pacing a slow source would otherwise hold the close for up to a frame.
    interrupt();
    for (size_t i = 0; i < threads.size(); ++i) {
        webrtc::PlatformThread& thread = threads[i];
        if (thread.empty()) {
            continue;
        }
        if (currentReader == this && currentIndex == i) {
            // Closed from one of its own callbacks: this thread can't wait for itself. It
            // touches nothing of the reader once the callback has returned, so another thread
            // waits for its end.
            std::thread([ending = std::move(thread)]() mutable { ending.Finalize(); }).detach();
            continue;
        }
        thread.Finalize();
    }
}

bool ThreadedReader::deliver(FrameBuffer frame) {
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !running || enabled; });
        if (!running) {
            return false;
        }
        delivering_ = true;
        deliverer_ = std::this_thread::get_id();
    }
    dataCallback(std::move(frame), wrtc::models::FrameData{});
    {
        std::lock_guard lock(mutex_);
        delivering_ = false;
    }
    wake_.notify_all();
    return true;
}

void ThreadedReader::run_thread(size_t index, uint64_t frameSize, uint64_t framesPerRead,
                                const ReadFunction& read) {
    currentReader = this;
    currentIndex = index;
    const uint64_t wanted = frameSize * framesPerRead;
    while (running) {
        uint64_t sequence = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !running || inputEnded_ || !reading_; });
            if (!running || inputEnded_) {
                break;
            }
            reading_ = true;
            sequence = nextRead_++;
        }

        FrameBuffer chunk;
        bool failed = wanted == 0;
        if (!failed) {
            try {
                chunk = read(static_cast<int64_t>(wanted));
            } catch (...) {
                // The reader has logged why; whatever the reason, the input is over.
                failed = true;
            }
        }
        const bool last = failed || chunk.size() < wanted;
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
            inputEnded_ = inputEnded_ || last;
        }
        wake_.notify_all();
        if (failed) {
            // This was the last read made, so no other thread waits for its turn.
            break;
        }

        std::vector<FrameBuffer> frames;
        const uint64_t frameCount = chunk.size() / frameSize;
        frames.reserve(frameCount);
        for (uint64_t f = 0; f < frameCount; ++f) {
            const auto begin = chunk.begin() + static_cast<std::ptrdiff_t>(f * frameSize);
            frames.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(frameSize));
        }

        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this, sequence] {
                return !running || (nextDelivery_ == sequence && enabled);
            });
            if (!running) {
                break;
            }
        }
        // The enabled flag is checked before every frame, so a pause takes effect at once.
        for (auto& frame : frames) {
            if (!deliver(std::move(frame))) {
                break;
            }
            wait_next_frame();
        }
        {
            std::lock_guard lock(mutex_);
            ++nextDelivery_;
        }
        wake_.notify_all();
        if (last) {
            break;
        }
    }

    bool lastThread = false;
    {
        std::lock_guard lock(mutex_);
        lastThread = --activeThreads_ == 0;
        if (lastThread) {
            running = false;
        }
    }
    wake_.notify_all();
    if (lastThread) {
        // Last: the callback may close or destroy the reader.
        eofCallback();
    }
}

} // namespace sonorix::io

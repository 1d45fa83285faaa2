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
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = BaseReader::set_enabled(value);
    }
    wake_.notify_all();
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
    {
        // Counted before any thread starts, so a thread that ends at once cannot be the last.
        std::lock_guard lock(mutex_);
        activeThreads_ = threadCount_;
    }
    for (size_t i = 0; i < threadCount_; ++i) {
        const uint64_t frameSize = sink->frame_size();
        threads_.push_back(webrtc::PlatformThread::SpawnJoinable(
            [this, frameSize, framesPerRead, read] { run_thread(frameSize, framesPerRead, read); },
            name, webrtc::ThreadAttributes().SetPriority(webrtc::ThreadPriority::kRealtime)));
    }
}

void ThreadedReader::close() {
    {
        std::lock_guard lock(mutex_);
        dataCallback = nullptr;
        eofCallback = nullptr;
        running = false;
    }
    wake_.notify_all();
    interrupt_reads();
    for (auto& thread : threads_) {
        if (!thread.empty()) {
            thread.Finalize();
        }
    }
}

void ThreadedReader::run_thread(uint64_t frameSize, uint64_t framesPerRead,
                                const ReadFunction& read) {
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
        for (auto& frame : frames) {
            if (!running) {
                break;
            }
            dataCallback(std::move(frame), wrtc::models::FrameData{});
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
        eofCallback();
    }
}

} // namespace sonorix::io

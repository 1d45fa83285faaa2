/*
 * Checks the reading, pacing, pausing, ending and closing of ThreadedReader through a subclass
 * whose source is generated in memory. Its reader threads call read() for a chunk, and the chunk's
 * frames then reach the data callback one by one when they are due. Most tests about order and
 * counts use a fake clock, so pacing costs no time; those about real waiting use the steady clock.
 * To show that something does not happen, a test waits until the other threads are blocked and
 * then looks at the counters.
 */
#include "io/threaded_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "io_test_support.hpp"

namespace sonorix::io {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::FakePacingClock;
using testing::numbered_frame;
using testing::TestSink;

// The expected values are 100 ms divided by the frame duration, rounded down but at least 1. For
// example, 100 / 66.666 is 1.5 and gives 1, 100 / 40 is 2.5 and gives 2, and 100 / 1000 is raised
// from 0 to 1.
TEST(ThreadedReader, FramesPerReadFetchAboutATenthOfASecond) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {10'000'000, 10},    // audio
        {33'333'000, 3},     // 30 fps
        {16'666'000, 6},     // 60 fps
        {40'000'000, 2},     // 25 fps
        {66'666'000, 1},     // 15 fps
        {50'000'000, 2},     // 20 fps
        {52'631'578, 1},     // 19 fps
        {1'000'000'000, 1},  // 1 fps
        {0, 1},              // no frame duration: never divide by it
    };
    for (const auto& [frameTime, frames] : cases) {
        EXPECT_EQ(ThreadedReader::frames_per_read(frameTime), frames) << frameTime;
    }
}

// A reader over a scripted source: the n-th read returns frames numbered from n * framesPerRead,
// until `totalFrames` frames were read. Reads may be slowed down or blocked by the test.
class ScriptedReader final : public ThreadedReader {
public:
    // BaseIO is a virtual base, so this most derived class has to initialise it itself; the sink
    // passed on by ThreadedReader's constructor would not reach it.
    ScriptedReader(media::BaseSink* sink, size_t threads, uint64_t totalFrames,
                   const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady())
        : BaseIO(sink), ThreadedReader(sink, threads, clock), total_(totalFrames) {}
    // The threads call read() and use the mutex and condition variable of this class, so they must
    // be stopped here, before those members and the overrides are gone.
    ~ScriptedReader() override { close(); }

    void open() override {
        run([this](int64_t size) { return read(size); });
    }

    // Counts reads that have started, including blocked ones and ones that end by throwing.
    int reads() const { return reads_; }
    int concurrentReads() const { return maxConcurrent_; }
    // The delay and the failure point are plain fields that the reader threads read, so set them
    // before open().
    void set_read_delay(std::chrono::milliseconds delay) { delay_ = delay; }
    void block_reads() { blocked_ = true; }
    void fail_after(uint64_t frames) { failAfter_ = frames; }
    void close_now() { close(); }

protected:
    // Releases a read held by block_reads(), without which a close would wait for it forever. The
    // flag is set under the mutex so that a read about to wait cannot miss it, and it stays set,
    // so later blocked reads throw at once.
    void interrupt_reads() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        wake_.notify_all();
    }

private:
    FrameBuffer read(int64_t size) {
        // Records the highest number of reads seen inside at one time. A failed exchange reloads
        // seen, so the loop ends once the stored maximum is at least now. The count has to be
        // lowered again on every way out, including before each throw.
        const int now = ++inRead_;
        int seen = maxConcurrent_;
        while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
        }
        ++reads_;
        if (blocked_) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return interrupted_; });
            --inRead_;
            throw std::runtime_error("interrupted");
        }
        std::this_thread::sleep_for(delay_);
        const uint64_t frameSize = sink->frame_size();
        FrameBuffer chunk;
        while (chunk.size() < static_cast<uint64_t>(size) && next_ < total_) {
            // Frames already gathered in this chunk are lost with the throw. With fail_after(250)
            // and 100 frames per read, the third read collects frames 200 to 249 and then fails,
            // so 200 frames are delivered.
            if (next_ == failAfter_) {
                --inRead_;
                throw std::runtime_error("input failed");
            }
            const auto frame = numbered_frame(next_++, frameSize);
            chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
        --inRead_;
        // The source ends by throwing, not by returning an empty chunk. A last chunk that is short
        // is still returned: 1234 frames at 100 per read give twelve full chunks, one of 34, and
        // then this throw.
        if (chunk.empty()) {
            throw std::runtime_error("end of input");
        }
        return chunk;
    }

    uint64_t total_;
    // Not atomic: it relies on reads not overlapping, which concurrentReads() lets a test check.
    uint64_t next_ = 0;
    uint64_t failAfter_ = UINT64_MAX;
    std::atomic<int> reads_{0};
    std::atomic<int> inRead_{0};
    std::atomic<int> maxConcurrent_{0};
    std::chrono::milliseconds delay_{0};
    std::atomic<bool> blocked_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    bool interrupted_ = false;
};

constexpr uint64_t kFrame = 64;

// Waits until `done` holds; false when it took longer than the test deadline.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    // The condition is tested before the clock, so one that already holds succeeds even past the
    // deadline. It runs on the calling thread while the readers work, so it should look at atomics
    // or locked state.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Frame contents repeat every 256 frames, since 256 × 7 is a multiple of 256. A swap of neighbours
// or a lost chunk of 100 shows in the contents, and the count catches a loss at the end.
void expect_numbered(const std::vector<FrameBuffer>& frames, uint64_t count) {
    ASSERT_EQ(frames.size(), count);
    for (uint64_t n = 0; n < count; ++n) {
        ASSERT_EQ(frames[n], numbered_frame(n, kFrame)) << "frame " << n;
    }
}

TEST(ThreadedReader, DeliversEveryFrameInReadOrderThenEndsOnce) {
    for (size_t threads : {1u, 2u, 3u}) {
        FakePacingClock clock;
        TestSink sink(kFrame, 1'000'000);  // 1 ms frames, 100 per read
        Collector collector;
        ScriptedReader reader(&sink, threads, 1234, clock);
        // Makes reads slow enough for a second thread to enter while one is under way, so that
        // missing exclusion would show in concurrentReads().
        reader.set_read_delay(3ms);
        collector.attach(reader);
        reader.open();
        ASSERT_TRUE(collector.wait_for_end()) << threads;
        // A second end or a late frame would come from a thread still running.
        ASSERT_TRUE(testing::other_threads_blocked());
        expect_numbered(collector.frames(), 1234);
        EXPECT_EQ(collector.ends(), 1) << threads;
        EXPECT_EQ(reader.concurrentReads(), 1) << "reads must not overlap";
    }
}

TEST(ThreadedReader, FramesHeldByAnotherThreadSurviveAFailedRead) {
    FakePacingClock clock;
    TestSink sink(kFrame, 1'000'000);
    Collector collector;
    ScriptedReader reader(&sink, 2, 1000, clock);
    reader.fail_after(250);  // the third read fails after two full chunks
    collector.attach(reader);
    reader.open();
    // The failed read may happen while another thread is still delivering the second chunk. The
    // end must wait for those frames, otherwise fewer than 200 would be recorded here.
    ASSERT_TRUE(collector.wait_for_end());
    expect_numbered(collector.frames(), 200);
    EXPECT_EQ(collector.ends(), 1);
}

TEST(ThreadedReader, PacesExactlyOneFrameDurationPerFrame) {
    // 30 fps video: 3 frames per read; the clock moves by exactly one frame duration per frame,
    // across both threads' chunks, so rounding never accumulates.
    constexpr uint64_t kFrameTime = 33'333'000;
    FakePacingClock clock;
    TestSink sink(kFrame, kFrameTime);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    Collector collector;
    ScriptedReader reader(&sink, 2, 200, clock);
    reader.on_data([&](FrameBuffer frame, wrtc::models::FrameData data) {
        EXPECT_EQ(data, wrtc::models::FrameData{});
        {
            std::lock_guard lock(mutex);
            times.push_back(clock.now());
        }
        collector.add(std::move(frame));
    });
    reader.on_eof([&] { collector.end(); });
    // Taken from the fake clock before open(), as it is the reader's sleeps that move that clock
    // on.
    const auto start = clock.now();
    reader.open();
    ASSERT_TRUE(collector.wait_for_end());
    expect_numbered(collector.frames(), 200);
    std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 200u);
    for (size_t n = 0; n < times.size(); ++n) {
        // Exact equality is possible with virtual time: frame 3, the first of the second chunk, is
        // due at 99,999,000 ns and not at a rounded 100 ms.
        ASSERT_EQ(times[n] - start, std::chrono::nanoseconds(kFrameTime * n)) << n;
    }
}

TEST(ThreadedReader, PacesInRealTime) {
    TestSink sink(kFrame, testing::kAudioFrameTime);
    Collector collector;
    // With no clock given the reader uses the steady one. At 10 ms a frame, the 30 frames come in
    // three chunks of ten shared by two threads.
    ScriptedReader reader(&sink, 2, 30);
    collector.attach(reader);
    const auto start = std::chrono::steady_clock::now();
    reader.open();
    ASSERT_TRUE(collector.wait_for_end());
    const auto times = collector.times();
    ASSERT_EQ(times.size(), 30u);
    // Frame n is due n frame durations after the start; it may be late, never early.
    for (size_t n = 0; n < times.size(); ++n) {
        EXPECT_GE(times[n] - start, std::chrono::milliseconds(10 * n) - 1ms) << n;
    }
}

TEST(ThreadedReader, PacingClockIsFoundFromTheReaderInterface) {
    // The stream manager re-aligns the readers that pace themselves, found by a cast.
    TestSink sink(kFrame, testing::kAudioFrameTime);
    ScriptedReader reader(&sink, 2, 10);
    BaseReader* base = &reader;
    // The cast goes sideways from one base of the object to another, and gives null at run time
    // when that base cannot be reached.
    EXPECT_EQ(dynamic_cast<wrtc::utils::SyncHelper*>(base),
              static_cast<wrtc::utils::SyncHelper*>(&reader));
}

TEST(ThreadedReader, SecondOpenStartsNothing) {
    FakePacingClock clock;
    TestSink sink(kFrame, 1'000'000);
    Collector collector;
    ScriptedReader reader(&sink, 2, 300, clock);
    collector.attach(reader);
    reader.open();
    reader.open();
    ASSERT_TRUE(collector.wait_for_end());
    // The first extra open() comes while the reader may be running, this one after its end. Either
    // could start more threads, which would show as additional frames or a second end.
    reader.open();
    ASSERT_TRUE(testing::other_threads_blocked());
    expect_numbered(collector.frames(), 300);
    EXPECT_EQ(collector.ends(), 1);
}

TEST(ThreadedReader, DisabledReaderHoldsTwoChunksAndDeliversNothing) {
    FakePacingClock clock;
    TestSink sink(kFrame, 1'000'000);
    Collector collector;
    ScriptedReader reader(&sink, 2, 1000, clock);
    collector.attach(reader);
    // The result tells whether the state changed, so repeating the same call gives false.
    EXPECT_TRUE(reader.set_enabled(false));
    EXPECT_FALSE(reader.set_enabled(false));
    EXPECT_FALSE(reader.is_enabled());
    reader.open();
    // Waiting for both reads first matters: the threads might look blocked before they have got as
    // far as reading.
    ASSERT_TRUE(eventually([&] { return reader.reads() >= 2; }));
    // Both threads wait now; a third read or a frame would have come before.
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_TRUE(collector.frames().empty());
    EXPECT_EQ(reader.reads(), 2) << "each thread reads once, then holds its chunk";

    EXPECT_TRUE(reader.set_enabled(true));
    ASSERT_TRUE(collector.wait_for_end());
    // Numbering from frame 0 shows that the two chunks held during the pause were kept and
    // delivered in order.
    expect_numbered(collector.frames(), 1000);
}

TEST(ThreadedReader, DisablingStopsDeliveryAtTheNextFrameAndEnablingResumesThere) {
    for (size_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        FakePacingClock clock;
        TestSink sink(kFrame, 1'000'000);  // 100 frames per read
        Collector collector;
        ScriptedReader reader(&sink, threads, 500, clock);
        std::atomic<bool> disabled{false};
        std::atomic<int> late{0}, delivered{0};
        reader.on_data([&](FrameBuffer frame, wrtc::models::FrameData) {
            if (disabled) ++late;
            collector.add(std::move(frame));
            if (++delivered == 6) {
                // Called on the delivering thread from inside the callback, so it must not wait
                // for the frame in flight, which is this very one. The pause falls six frames into
                // a chunk of 100, leaving 94 to be held.
                EXPECT_TRUE(reader.set_enabled(false));
                disabled = true;
            }
        });
        reader.on_eof([&] { collector.end(); });
        reader.open();
        ASSERT_TRUE(eventually([&] { return disabled.load(); }));
        ASSERT_TRUE(testing::other_threads_blocked());
        EXPECT_EQ(late, 0);
        EXPECT_EQ(collector.frames().size(), 6u);

        // Cleared before enabling, or the resumed frames would be counted as late.
        disabled = false;
        EXPECT_TRUE(reader.set_enabled(true));
        ASSERT_TRUE(collector.wait_for_end());
        expect_numbered(collector.frames(), 500);
    }
}

TEST(ThreadedReader, DisablingWaitsForTheFrameInFlightAndNothingFollows) {
    FakePacingClock clock;
    TestSink sink(kFrame, 1'000'000);
    // Enough frames that the input does not run out while the test is pausing it.
    ScriptedReader reader(&sink, 2, 100000, clock);
    std::mutex mutex;
    std::condition_variable changed;
    bool in_frame = false, release = false;
    std::atomic<bool> returned{false};
    std::atomic<int> delivered{0}, late{0};
    reader.on_data([&](FrameBuffer, wrtc::models::FrameData) {
        if (returned) ++late;
        if (++delivered == 6) {
            // Holds the sixth frame inside the callback until the test releases it, so that the
            // pause is requested during a delivery.
            std::unique_lock lock(mutex);
            in_frame = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
    });
    reader.open();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, testing::kDeadline, [&] { return in_frame; }));
    }
    // Needs a thread of its own, because the call is expected to block until the held frame has
    // been delivered.
    std::thread pausing([&] {
        reader.set_enabled(false);
        returned = true;
    });
    // The reader reports itself disabled before set_enabled(false) returns, which shows that the
    // pausing thread has got into the call.
    ASSERT_TRUE(eventually([&] { return !reader.is_enabled(); }));
    // The pausing thread waits (or has returned) once nothing moves any more.
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_FALSE(returned) << "set_enabled(false) returned while a frame was being delivered";
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    pausing.join();
    // Still six after the join: no frame slipped in between the release and the return of the
    // pause.
    EXPECT_EQ(delivered, 6);
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_EQ(late, 0);
    EXPECT_EQ(delivered, 6);
}

// The stream manager removes a reader whose input has ended; doing so from the end-of-stream
// callback itself runs on a reader thread, which must not try to join itself.
TEST(ThreadedReader, MayBeClosedOrDestroyedFromItsEndOfStreamCallback) {
    for (const bool destroy : {false, true}) {
        for (size_t threads : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(threads) +
                         (destroy ? " threads, destroyed" : " threads, closed"));
            FakePacingClock clock;
            TestSink sink(kFrame, 1'000'000);
            Collector collector;
            auto reader = std::make_unique<ScriptedReader>(&sink, threads, 250, clock);
            // Setting a promise twice throws, so a second end would not pass unnoticed.
            std::promise<void> ended;
            reader->on_data([&](FrameBuffer frame, wrtc::models::FrameData) {
                collector.add(std::move(frame));
            });
            reader->on_eof([&] {
                if (destroy) {
                    // Runs the destructor, and so close(), on one of the reader's own threads.
                    reader.reset();
                } else {
                    reader->close_now();
                }
                ended.set_value();
            });
            reader->open();
            ASSERT_EQ(ended.get_future().wait_for(testing::kDeadline), std::future_status::ready);
            // Does nothing if the callback already destroyed the reader. Otherwise it destroys it
            // now, which calls close() a second time.
            reader.reset();
            expect_numbered(collector.frames(), 250);
        }
    }
}

TEST(ThreadedReader, ControlsNeverWaitForABlockedRead) {
    TestSink sink(kFrame, testing::kAudioFrameTime);
    Collector collector;
    auto reader = std::make_unique<ScriptedReader>(&sink, 2, 1000);
    // Set before open(), so that the very first read blocks. From then on a read can leave only
    // through interrupt_reads().
    reader->block_reads();
    collector.attach(*reader);
    reader->open();
    ASSERT_TRUE(eventually([&] { return reader->reads() > 0; }));
    EXPECT_TRUE(testing::returns_within(
        [&] {
            reader->set_enabled(false);
            reader->set_enabled(true);
            EXPECT_TRUE(reader->is_enabled());
        },
        testing::kDeadline));
    EXPECT_TRUE(testing::returns_within([&] { reader.reset(); }, testing::kDeadline));
    // The interrupted read throws just as a source at its end does, so the reader has to tell the
    // two apart by knowing that it is closing.
    EXPECT_EQ(collector.ends(), 0) << "an end caused by closing is not reported";
    EXPECT_TRUE(collector.frames().empty());
}

TEST(ThreadedReader, ClosingASlowSourceDoesNotWaitForItsNextFrame) {
    // A frame an hour on the steady clock: once the first frame is out, one thread paces until
    // the second is due and the other holds the second chunk.
    TestSink sink(kFrame, 3'600'000'000'000);
    Collector collector;
    auto reader = std::make_unique<ScriptedReader>(&sink, 2, 1000);
    collector.attach(*reader);
    reader->open();
    ASSERT_TRUE(collector.wait_for_frames(1));
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_TRUE(testing::returns_within([&] { reader.reset(); }, testing::kDeadline));
    EXPECT_EQ(collector.frames().size(), 1u);
    EXPECT_EQ(collector.ends(), 0);
}

TEST(ThreadedReader, CloseOnADisabledReaderLeavesWithoutDelivering) {
    TestSink sink(kFrame, 1'000'000);
    Collector collector;
    auto reader = std::make_unique<ScriptedReader>(&sink, 2, 1000);
    collector.attach(*reader);
    reader->set_enabled(false);
    reader->open();
    // By now both threads have read, and with delivery disabled they have nothing to do but hold
    // their chunks. The close has to wake them from that wait, since nobody enables the reader
    // again.
    ASSERT_TRUE(eventually([&] { return reader->reads() >= 2; }));
    EXPECT_TRUE(testing::returns_within([&] { reader.reset(); }, testing::kDeadline));
    EXPECT_TRUE(collector.frames().empty());
    EXPECT_EQ(collector.ends(), 0);
}

TEST(ThreadedReader, NoCallbackAfterCloseReturns) {
    TestSink sink(kFrame, 1'000'000);
    std::atomic<bool> closed{false};
    std::atomic<int> late{0}, delivered{0};
    // 100000 frames of 1 ms last about 100 seconds, so the close comes in the middle of delivery
    // and not after the end.
    auto reader = std::make_unique<ScriptedReader>(&sink, 2, 100000);
    reader->on_data([&](FrameBuffer, wrtc::models::FrameData) {
        if (closed) {
            ++late;
        }
        ++delivered;
    });
    reader->on_eof([&] {
        if (closed) {
            ++late;
        }
    });
    reader->open();
    // Closed while frames are being delivered.
    ASSERT_TRUE(eventually([&] { return delivered >= 5; }));
    reader.reset();
    // Set only after the destructor has returned, so a callback that sees it has run too late. The
    // counters are declared before the reader and outlive it.
    closed = true;
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace sonorix::io

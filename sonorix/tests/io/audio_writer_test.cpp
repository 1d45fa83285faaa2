/*
 * Checks the writers that mix frames on the caller's side, queue them and write them out from a
 * thread of their own. send_frames() may be called before open(), which starts the writing; a
 * queued burst goes out without pacing, and silence follows once the queue is empty.
 * RecordingWriter replaces the output with memory, so that order, timing, the queue limit and a
 * failing write can be observed, while the file and shell tests read back what reached the disk. A
 * Collector has to be attached before open() so that it can't miss the end of a writer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "exceptions/exceptions.hpp"
#include "io/audio_file_writer.hpp"
#include "io/audio_shell_writer.hpp"
#include "io/threaded_audio_mixer.hpp"
#include "io_test_support.hpp"

namespace sonorix::io {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::numbered_frame;
using testing::TempDir;
using testing::TestSink;

constexpr uint64_t kWriterFrame = 960;  // 10 ms of 48 kHz mono

// One source whose frame is the numbered frame n: the mix of one source is that frame.
AudioFrames one_source(uint64_t n) {
    const auto frame = numbered_frame(n, kWriterFrame);
    auto data = std::make_unique<uint8_t[]>(kWriterFrame);
    std::copy(frame.begin(), frame.end(), data.get());
    AudioFrames frames;
    frames.emplace(1, std::make_pair(std::move(data), kWriterFrame));
    return frames;
}

// Splits written bytes into frames.
std::vector<FrameBuffer> frames_of(const std::vector<uint8_t>& bytes) {
    std::vector<FrameBuffer> frames;
    // A last piece shorter than a frame is left out, so a test that cares about it has to check
    // the byte count itself.
    for (size_t at = 0; at + kWriterFrame <= bytes.size(); at += kWriterFrame) {
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + kWriterFrame));
    }
    return frames;
}

// Polls until the file holds at least the given number of bytes, and returns false at the
// deadline. The file may not exist yet, as when a shell command creates it.
bool wait_for_size(const std::string& path, size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        // On failure file_size returns the largest value of its type, which would pass the
        // comparison, so the error has to be checked too.
        if (std::filesystem::file_size(path, error) >= bytes && !error) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A writer that records every frame; its first write can be held back to make the queue fill.
class RecordingWriter final : public ThreadedAudioMixer {
public:
    explicit RecordingWriter(media::BaseSink* sink) : BaseIO(sink), ThreadedAudioMixer(sink) {}
    // Stopped here rather than in a base destructor, because the writer thread calls write() and
    // uses the members below, which are gone by the time the base destructors run.
    ~RecordingWriter() override { stop(); }

    // Holds any write until release(), not just one. It is set without the lock, so it has to be
    // called before open() starts the writer thread.
    void hold_first_write() { holding_ = true; }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // The flag is atomic because write() reads it before taking the lock.
    void fail_writes() { failing_ = true; }

    bool wait_for_writes(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kDeadline,
                                 [&] { return written_.size() >= count; });
    }
    // True once a write has begun, and it stays true afterwards, since writing_ is not reset.
    bool wait_until_writing() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kDeadline, [&] { return writing_; });
    }
    std::vector<FrameBuffer> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

protected:
    void write(const FrameBuffer& frame) override {
        // A failing write throws before it records anything, so written() holds completed writes
        // only.
        if (failing_) {
            throw std::runtime_error("output is gone");
        }
        std::unique_lock lock(mutex_);
        // The start is announced before the wait, so a test can learn that a frame has left the
        // queue while its write is still held. The wait gives the mutex up, which lets release()
        // and the other methods in.
        writing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holding_; });
        written_.push_back(frame);
        // Taken at the end of the write and under the same lock as the frame, so times_[i] belongs
        // to written_[i].
        times_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool writing_ = false;
    std::atomic<bool> failing_{false};
    std::vector<FrameBuffer> written_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(ThreadedAudioMixer, QueuedFramesAreWrittenInOrderBackToBack) {
    // Frames of a second each: paced at that rate the burst would need 49 s, so its arriving
    // within the tests' 10 s deadline shows it was not paced, however loaded the machine.
    constexpr uint64_t kSecondFrames = 1'000'000'000;
    TestSink sink(kWriterFrame, kSecondFrames);
    RecordingWriter writer(&sink);
    for (uint64_t n = 0; n < 50; ++n) {
        writer.send_frames(one_source(n));  // before open(): they wait in the queue
    }
    writer.open();
    // A second open() must change nothing: the frames still arrive once each and in order.
    writer.open();
    ASSERT_TRUE(writer.wait_for_writes(50)) << "a burst is paced";
    const auto written = writer.written();
    for (uint64_t n = 0; n < 50; ++n) {
        ASSERT_EQ(written[n], numbered_frame(n, kWriterFrame)) << n;
    }
}

TEST(ThreadedAudioMixer, SilenceFillsTheGapsEveryThirtyMilliseconds) {
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    RecordingWriter writer(&sink);
    writer.open();
    writer.send_frames(one_source(3));
    // One real frame and four silent ones, so this takes about 120 ms at 30 ms a gap.
    ASSERT_TRUE(writer.wait_for_writes(5));
    const auto written = writer.written();
    const auto times = writer.times();
    EXPECT_EQ(written[0], numbered_frame(3, kWriterFrame));
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(written[i], FrameBuffer(kWriterFrame, 0)) << i;
        // Each silent frame follows the write before it by the frame duration plus 20 ms.
        EXPECT_GE(times[i] - times[i - 1], 29ms) << i;
    }
}

TEST(ThreadedAudioMixer, BlockedWriterKeepsOnlyTheNewestFrames) {
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    RecordingWriter writer(&sink);
    writer.hold_first_write();
    // Queued before open() so that the held write gets frame 0 and not a silent frame.
    writer.send_frames(one_source(0));
    writer.open();
    ASSERT_TRUE(writer.wait_until_writing());  // frame 0 is in the blocked write
    // Has to exceed kMaxQueuedFrames by more than one, or nothing would be dropped and the index
    // below could wrap.
    constexpr uint64_t kSent = 350;
    for (uint64_t n = 1; n < kSent; ++n) {
        writer.send_frames(one_source(n));
    }
    writer.release();
    const size_t kept = ThreadedAudioMixer::kMaxQueuedFrames;
    // Frame 0 had already left the queue, so it comes on top of the full queue.
    ASSERT_TRUE(writer.wait_for_writes(1 + kept));
    const auto written = writer.written();
    EXPECT_EQ(written[0], numbered_frame(0, kWriterFrame));
    for (size_t i = 0; i < kept; ++i) {
        // The oldest frames are the ones dropped. With a limit of 100, for example, frames 250 to
        // 349 would remain, and written[1] would be frame 250.
        ASSERT_EQ(written[1 + i], numbered_frame(kSent - kept + i, kWriterFrame)) << i;
    }
}

TEST(ThreadedAudioMixer, FailedWriteStopsTheWriterAndIsReported) {
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    Collector collector;
    RecordingWriter writer(&sink);
    collector.attach_eof(writer);
    writer.fail_writes();
    writer.open();
    // The exception thrown by write() stays inside the writer thread and reaches the test as an
    // end.
    ASSERT_TRUE(collector.wait_for_end());
    EXPECT_TRUE(writer.stopped());
    for (uint64_t n = 0; n < 500; ++n) {
        writer.send_frames(one_source(n));  // dropped: the writer has stopped
    }
    // A second end or a write would come from the writer thread, which has ended by then.
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_EQ(collector.ends(), 1);
    EXPECT_TRUE(writer.written().empty());
}

TEST(AudioFileWriter, WritesTheMixedFramesToTheFile) {
    TempDir dir;
    const std::string path = dir.path("out.pcm");
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    {
        AudioFileWriter writer(path, &sink);
        for (uint64_t n = 0; n < 20; ++n) {
            writer.send_frames(one_source(n));
        }
        // Opened only after all 20 frames are queued, so no silence can get in between them.
        writer.open();
        ASSERT_TRUE(wait_for_size(path, 20 * kWriterFrame));
    }
    // Read after the writer is destroyed, so the file no longer grows between this read and the
    // next.
    const auto frames = frames_of(testing::read_file(path));
    ASSERT_GE(frames.size(), 20u);
    // Closing must not leave part of a frame at the end of the file.
    EXPECT_EQ(testing::read_file(path).size() % kWriterFrame, 0u);
    for (uint64_t n = 0; n < 20; ++n) {
        ASSERT_EQ(frames[n], numbered_frame(n, kWriterFrame)) << n;
    }
    // How many silent frames follow depends on how long the writer lived after its queue ran
    // empty.
    for (size_t i = 20; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], FrameBuffer(kWriterFrame, 0)) << "only silence follows";
    }
}

TEST(AudioFileWriter, WritesTheAverageOfTheSources) {
    TempDir dir;
    const std::string path = dir.path("mix.pcm");
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    {
        AudioFileWriter writer(path, &sink);
        AudioFrames frames;
        // The two sources average to (1000 - 3) / 2 = 498.5, which is written as 498.
        for (const auto& [ssrc, value] : {std::pair<uint32_t, int16_t>{10, 1000}, {20, -3}}) {
            auto data = std::make_unique<uint8_t[]>(kWriterFrame);
            for (size_t i = 0; i < kWriterFrame; i += 2) {
                data[i] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff);
                data[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
            }
            frames.emplace(ssrc, std::make_pair(std::move(data), kWriterFrame));
        }
        writer.send_frames(frames);
        writer.open();
        ASSERT_TRUE(wait_for_size(path, kWriterFrame));
    }
    const auto bytes = testing::read_file(path);
    ASSERT_GE(bytes.size(), kWriterFrame);
    // Only the first frame is compared, as silence may follow it.
    for (size_t i = 0; i < kWriterFrame; i += 2) {
        ASSERT_EQ(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8), 498) << i;
    }
}

TEST(AudioFileWriter, NamedPipeWithoutReaderFailsInsteadOfHanging) {
    TempDir dir;
    const std::string path = dir.path("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    // Opening a named pipe for writing normally blocks until a reader comes. The constructor
    // therefore runs under a time limit, and a hang shows as a failure instead of stalling the
    // tests.
    EXPECT_TRUE(testing::returns_within(
        [&] { EXPECT_THROW(AudioFileWriter(path, &sink), FileError); }, testing::kDeadline));
}

TEST(AudioFileWriter, TruncatesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.write("out.pcm", std::vector<uint8_t>(100000, 0x77));
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    { AudioFileWriter writer(path, &sink); }
    // The writer was never opened and got no frames, so it is the construction that empties the
    // file.
    EXPECT_EQ(testing::read_file(path).size(), 0u);
}

TEST(AudioFileWriter, UnopenableFileFailsTheConstruction) {
    TempDir dir;
    const std::string path = dir.path("no/such/folder/out.pcm");
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    try {
        AudioFileWriter writer(path, &sink);
        FAIL() << "opened " << path;
    } catch (const FileError& e) {
        // The message has to carry the path as it was given, in quotes.
        EXPECT_EQ(std::string(e.what()), "Unable to open the file located at \"" + path + "\"");
    }
}

TEST(AudioShellWriter, CommandReceivesTheMixedFrames) {
    TempDir dir;
    const std::string path = dir.path("out.pcm");
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    {
        // The pipeline and the redirection need a shell, so this also shows that the command is
        // run by one.
        AudioShellWriter writer("cat | cat > '" + path + "'", &sink);
        for (uint64_t n = 0; n < 30; ++n) {
            writer.send_frames(one_source(n));
        }
        writer.open();
        // Waited for while the writer still lives, since bytes that the pipe has accepted may not
        // have passed through both cat processes yet.
        ASSERT_TRUE(wait_for_size(path, 30 * kWriterFrame));
    }
    const auto frames = frames_of(testing::read_file(path));
    ASSERT_GE(frames.size(), 30u);
    for (uint64_t n = 0; n < 30; ++n) {
        ASSERT_EQ(frames[n], numbered_frame(n, kWriterFrame)) << n;
    }
}

TEST(AudioShellWriter, CommandThatExitsEndsTheWriter) {
    // The write into the pipe whose reader has gone fails instead of raising SIGPIPE.
    for (const char* command : {"true", "head -c 5000 > /dev/null", "exec 0<&-; sleep 1000"}) {
        TestSink sink(kWriterFrame, testing::kAudioFrameTime);
        Collector collector;
        AudioShellWriter writer(command, &sink);
        collector.attach_eof(writer);
        writer.open();
        for (uint64_t n = 0; n < 20; ++n) {
            writer.send_frames(one_source(n));
        }
        // The 20 frames may all fit into the pipe before the reader goes. The silence written
        // after them still runs into the closed pipe, so the end comes in any case.
        ASSERT_TRUE(collector.wait_for_end()) << command;
        EXPECT_TRUE(writer.stopped()) << command;
        EXPECT_EQ(collector.ends(), 1) << command;
    }
}

TEST(AudioShellWriter, ClosingNeverWaitsForACommandThatDoesNotRead) {
    TestSink sink(kWriterFrame, testing::kAudioFrameTime);
    Collector collector;
    // Held by pointer so that its destruction can be timed below. The collector is declared first
    // and so outlives the writer that reports to it.
    auto writer = std::make_unique<AudioShellWriter>("sleep 1000 | sleep 1000", &sink);
    collector.attach_eof(*writer);
    writer->open();
    // Far more than a pipe holds: the writer thread blocks in a write.
    for (uint64_t n = 0; n < 200; ++n) {
        writer->send_frames(one_source(n));
    }
    ASSERT_TRUE(testing::other_threads_blocked());
    // The destructor has to get the thread out of its blocked write and must not wait for the
    // command, which would sleep for 1000 s.
    EXPECT_TRUE(testing::returns_within([&] { writer.reset(); }, testing::kDeadline));
    EXPECT_EQ(collector.ends(), 0) << "an end caused by closing is not reported";
}

}  // namespace
}  // namespace sonorix::io

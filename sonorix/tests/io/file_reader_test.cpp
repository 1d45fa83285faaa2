/*
 * Runs FileReader against real files and named pipes and checks which frames come out, in what
 * order, how fast, and how often the end is reported. The usual path is to write numbered frames
 * into a TempDir, attach a Collector before open(), wait for the end and compare the recorded
 * frames with freshly numbered ones. Two of the pipe tests hold the input back instead, to show
 * that pausing and releasing return while a read is still waiting.
 */
#include "io/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "exceptions/exceptions.hpp"
#include "io_test_support.hpp"
#include "media/raw_format.hpp"

namespace sonorix::io {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::kStereo48kFrame;
using testing::numbered_frame;
using testing::numbered_frames;
using testing::TempDir;
using testing::TestSink;

// A failed ASSERT leaves this helper but not the test that called it. The size check comes first
// because the loop indexes frames up to count.
void expect_numbered(const std::vector<FrameBuffer>& frames, uint64_t count, uint64_t frameSize) {
    ASSERT_EQ(frames.size(), count);
    for (uint64_t n = 0; n < count; ++n) {
        ASSERT_EQ(frames[n], numbered_frame(n, frameSize)) << "frame " << n;
    }
}

TEST(FileReader, DeliversEveryWholeFrameOfTheFileInOrder) {
    struct Case {
        uint64_t frames;
        uint64_t extraBytes;  // an incomplete last frame, never delivered
    };
    // 25 frames is the 250 ms file whose last 100 ms a chunk-dropping reader would lose.
    const Case cases[] = {{25, 0}, {20, 0}, {3, 0}, {1, 0}, {12, 700}};
    for (const auto& c : cases) {
        TempDir dir;
        auto bytes = numbered_frames(c.frames, kStereo48kFrame);
        // For {12, 700} the file holds 12 × 1920 + 700 = 23740 bytes. The 700 bytes of 0x55 are
        // less than one frame, so 12 frames are expected.
        bytes.resize(bytes.size() + c.extraBytes, 0x55);
        const std::string path = dir.write("in.pcm", bytes);

        TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
        Collector collector;
        // Declared after the sink and the collector, so it is destroyed before them: it was given
        // a pointer to the one, and its callbacks point into the other.
        FileReader reader(path, &sink);
        collector.attach(reader);
        const auto start = std::chrono::steady_clock::now();
        reader.open();
        ASSERT_TRUE(collector.wait_for_end()) << c.frames;
        // 25 frames must take at least 24 × 10 - 1 = 239 ms. A single frame gives a bound of -1
        // ms, which holds for every run.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        expect_numbered(collector.frames(), c.frames, kStereo48kFrame);
        EXPECT_EQ(collector.ends(), 1);
        // Paced: the last frame is due (frames - 1) × 10 ms after the start.
        EXPECT_GE(elapsed, std::chrono::milliseconds(10 * (c.frames - 1)) - 1ms);
    }
}

TEST(FileReader, EmptyFileEndsWithoutFrames) {
    TempDir dir;
    const std::string path = dir.write("empty.pcm", {});
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    Collector collector;
    FileReader reader(path, &sink);
    collector.attach(reader);
    reader.open();
    ASSERT_TRUE(collector.wait_for_end());
    // A second end or a late frame would come from a thread still running.
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_TRUE(collector.frames().empty());
    EXPECT_EQ(collector.ends(), 1);
}

TEST(FileReader, VideoFramesComeThreeToARead) {
    // 31 × 17 I420 at 30 fps, 3 frames per read.
    const uint64_t kVideoFrame = media::i420_frame_bytes(31, 17);
    TempDir dir;
    // Seven frames at three per read make chunks of 3, 3 and 1, so the last read comes up short
    // and its frame must still be delivered.
    const std::string path = dir.write("in.yuv", numbered_frames(7, kVideoFrame));
    TestSink sink(kVideoFrame, 33'333'000);
    Collector collector;
    FileReader reader(path, &sink);
    collector.attach(reader);
    reader.open();
    ASSERT_TRUE(collector.wait_for_end());
    expect_numbered(collector.frames(), 7, kVideoFrame);
}

TEST(FileReader, MissingFileFailsTheConstruction) {
    TempDir dir;
    const std::string path = dir.path("missing.pcm");
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    try {
        FileReader reader(path, &sink);
        FAIL() << "opened a missing file";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open the file located at \"" + path + "\"");
    }
}

TEST(FileReader, PathIsNeverGivenToAShell) {
    TempDir dir;
    const std::string marker = dir.path("marker");
    // A shell would split this at the semicolon and run touch, which creates the marker. Taken as
    // a plain path it names a file that does not exist, so the constructor throws.
    const std::string path = dir.path("x; touch " + marker);
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    EXPECT_THROW(FileReader(path, &sink), FileError);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

class NamedPipe : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path("fifo");
        ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    // Pausing, resuming and releasing the reader all return while its read waits on the pipe.
    static void expect_controls_and_release_return(std::unique_ptr<FileReader>& reader) {
        EXPECT_TRUE(testing::returns_within(
            [&] {
                reader->set_enabled(false);
                reader->set_enabled(true);
            },
            testing::kDeadline));
        // The pointer is passed by reference so that the destruction itself runs under the time
        // limit; it is empty afterwards.
        EXPECT_TRUE(testing::returns_within([&] { reader.reset(); }, testing::kDeadline));
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(NamedPipe, ClosingWhileNoWriterEverCameReturns) {
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    Collector collector;
    // Construction and open() run on the test's own thread while the pipe has no writer, so
    // neither may wait for one.
    auto reader = std::make_unique<FileReader>(path_, &sink);
    collector.attach(*reader);
    reader->open();
    // An end would come before the threads are left waiting.
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_EQ(collector.ends(), 0) << "a named pipe waits for its writer";
    expect_controls_and_release_return(reader);
    EXPECT_EQ(collector.ends(), 0);
}

TEST_F(NamedPipe, DeliversWhatTheWriterWroteThenEnds) {
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    Collector collector;
    FileReader reader(path_, &sink);
    collector.attach(reader);
    reader.open();
    {
        // Opening a pipe for writing blocks until its reading side is open, so this also waits for
        // the reader. Closing the descriptor after the write is what gives the reader its end of
        // file.
        const int fd = ::open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const auto bytes = numbered_frames(15, kStereo48kFrame);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    ASSERT_TRUE(collector.wait_for_end());
    expect_numbered(collector.frames(), 15, kStereo48kFrame);
    EXPECT_EQ(collector.ends(), 1);
}

TEST_F(NamedPipe, StalledWriterNeitherBlocksControlsNorClose) {
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    Collector collector;
    auto reader = std::make_unique<FileReader>(path_, &sink);
    collector.attach(*reader);
    reader->open();
    // Kept open until the reader is gone, since closing it earlier would turn the stall into an
    // end of file. The three frames are 5760 bytes, well short of a ten-frame chunk of 19200.
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto bytes = numbered_frames(3, kStereo48kFrame);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Once nothing moves, the read waits for the rest of its chunk.
    ASSERT_TRUE(testing::other_threads_blocked());
    expect_controls_and_release_return(reader);
    ::close(fd);
    EXPECT_EQ(collector.ends(), 0);
}

}  // namespace
}  // namespace sonorix::io

#include "io/shell_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "exceptions/exceptions.hpp"
#include "io/audio_shell_writer.hpp"
#include "io_test_support.hpp"

namespace sonorix::io {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::kStereo48kFrame;
using testing::numbered_frame;
using testing::numbered_frames;
using testing::TempDir;
using testing::TestSink;

std::vector<FrameBuffer> read_all(const std::string& command, uint64_t frameSize,
                                  int* ends = nullptr) {
    TestSink sink(frameSize, testing::kAudioFrameTime);
    Collector collector;
    ShellReader reader(command, &sink);
    collector.attach(reader);
    reader.open();
    EXPECT_TRUE(collector.wait_for_end()) << command;
    // A second end or a late frame would come from a thread still running.
    EXPECT_TRUE(testing::other_threads_blocked()) << command;
    if (ends != nullptr) {
        *ends = collector.ends();
    }
    return collector.frames();
}

TEST(ShellReader, DeliversEverythingTheCommandWroteBeforeItExited) {
    // 23 frames: two full chunks and a short one; the command has exited long before the last
    // chunks are read, and they are still delivered.
    for (const uint64_t count : {23u, 20u, 4u}) {
        TempDir dir;
        const std::string path = dir.write("in.pcm", numbered_frames(count, kStereo48kFrame));
        int ends = 0;
        const auto frames = read_all("cat '" + path + "'", kStereo48kFrame, &ends);
        ASSERT_EQ(frames.size(), count);
        for (uint64_t n = 0; n < count; ++n) {
            ASSERT_EQ(frames[n], numbered_frame(n, kStereo48kFrame)) << n;
        }
        EXPECT_EQ(ends, 1);
    }
}

TEST(ShellReader, CommandRunsInAShell) {
    TempDir dir;
    const std::string path = dir.write("in.pcm", numbered_frames(12, kStereo48kFrame));
    // A pipeline, a redirection and a variable: the whole line is the argument of `sh -c`.
    const auto frames = read_all(
        "n=in.pcm; cat < '" + dir.path("") + "'$n | cat | head -c 99999999", kStereo48kFrame);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(frames[11], numbered_frame(11, kStereo48kFrame));
}

TEST(ShellReader, QuotedArgumentWithBlanksStaysOneArgument) {
    const auto frames = read_all("printf '%s|' 'a b' c", 4);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::string(frames[0].begin(), frames[0].end()), "a b|");
}

TEST(ShellReader, StandardInputIsEmpty) {
    int ends = 0;
    EXPECT_TRUE(read_all("cat", kStereo48kFrame, &ends).empty());
    EXPECT_EQ(ends, 1);
}

TEST(ShellReader, UnknownProgramEndsTheStream) {
    int ends = 0;
    EXPECT_TRUE(
        read_all("sonorix-no-such-program-here 2>/dev/null", kStereo48kFrame, &ends).empty());
    EXPECT_EQ(ends, 1);
}

TEST(ShellReader, CommandThatCannotBeStartedFailsTheConstruction) {
    // Out of file descriptors: the pipe for the command cannot be made.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
        filler.push_back(fd);
    }
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    std::exception_ptr error;
    try {
        ShellReader reader("cat /dev/zero", &sink);
    } catch (...) {
        // Looked at only once descriptors are free again: the sanitizers need some.
        error = std::current_exception();
    }
    for (int fd : filler) {
        ::close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const ShellError& e) {
        EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
    }
}

// Whether `path` holds at least `lines` lines, waiting for them up to the test deadline.
bool wait_for_lines(const std::string& path, int lines) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        int seen = 0;
        for (std::string line; std::getline(in, line);) {
            ++seen;
        }
        if (seen >= lines) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(ShellReader, ClosingKillsTheWholePipeline) {
    // Every command of the pipeline holds the pipe; killing only the first would hang the close.
    // The last one leaves the group and keeps the pipe open: the close must not wait for it.
    // Each command notes in a file that it has started (@ stands for the noting, which writes
    // the shell's pid), so the close comes once the whole pipeline runs. Every command would
    // keep the pipe open far longer than the bound on the close.
    struct Case {
        const char* command;
        int started;
        bool leavesTheGroup;  // killed by the test afterwards, by the pid it noted
    };
    const Case cases[] = {
        {"@; exec sleep 1000", 1, false},
        {"(@; exec sleep 1000) | (@; exec cat)", 2, false},
        {"(@; sleep 1000; echo) | (@; exec cat) | (@; exec cat)", 3, false},
        {"trap '' TERM; (@; exec sleep 1000) & wait", 1, false},
        {"setsid sh -c '@; exec sleep 1000'", 1, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string marks = dir.path("started");
        std::string command = c.command;
        const std::string mark = "echo $$ >> \"" + marks + "\"";
        for (size_t at = command.find('@'); at != std::string::npos; at = command.find('@', at)) {
            command.replace(at, 1, mark);
            at += mark.size();
        }
        TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
        Collector collector;
        auto reader = std::make_unique<ShellReader>(command, &sink);
        collector.attach(*reader);
        reader->open();
        ASSERT_TRUE(wait_for_lines(marks, c.started)) << command;
        // Closing waits for the killed shell to be reaped, which a loaded machine may delay.
        EXPECT_TRUE(testing::returns_within([&] { reader.reset(); }, testing::kDeadline))
            << command;
        EXPECT_EQ(collector.ends(), 0) << command;
        if (c.leavesTheGroup) {
            std::ifstream in(marks);
            pid_t pid = 0;
            ASSERT_TRUE(in >> pid) << command;
            EXPECT_EQ(::kill(pid, SIGKILL), 0) << "the command that left the group still runs";
        }
    }
}

TEST(ShellReader, NoProcessOfTheCommandOutlivesTheReader) {
    TempDir dir;
    const std::string pidFile = dir.path("pgid");
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    auto reader = std::make_unique<ShellReader>(
        "cut -d' ' -f5 /proc/$$/stat > '" + pidFile + "'; sleep 1000 | sleep 1000", &sink);
    reader->open();
    pid_t pgid = 0;
    for (int i = 0; i < 1000 && pgid == 0; ++i) {
        std::ifstream in(pidFile);
        in >> pgid;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pgid, 0);
    EXPECT_NE(pgid, getpgrp()) << "the command runs in a process group of its own";
    EXPECT_TRUE(testing::process_group_alive(pgid));
    reader.reset();
    // Killed members are reparented and reaped by the system, which may take a moment.
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    while (testing::process_group_alive(pgid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(testing::process_group_alive(pgid));
}

// Makes this process the reaper of its orphaned descendants for its lifetime, as PID 1 of a
// container is.
class OrphanReaper {
public:
    OrphanReaper() : ok_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

TEST(ShellReader, CommandsLeaveNothingToReapInAProcessThatReapsOrphans) {
    OrphanReaper reaper;
    ASSERT_TRUE(reaper.ok());
    // The shell has a child of its own (as when it runs ffmpeg, or a pipeline) when the reader or
    // writer goes: killed with the group, that child outlives the shell for a moment and becomes
    // this process's.
    const std::function<std::unique_ptr<BaseIO>(const std::string&, media::BaseSink*)> makers[] = {
        [](const std::string& command, media::BaseSink* sink) {
            auto reader = std::make_unique<ShellReader>(command, sink);
            reader->open();
            return std::unique_ptr<BaseIO>(std::move(reader));
        },
        [](const std::string& command, media::BaseSink* sink) {
            auto writer = std::make_unique<AudioShellWriter>(command, sink);
            writer->open();
            return std::unique_ptr<BaseIO>(std::move(writer));
        },
    };
    for (size_t i = 0; i < std::size(makers); ++i) {
        TempDir dir;
        const std::string pidFile = dir.path("pgid");
        TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
        auto io =
            makers[i]("sleep 1000 & cut -d' ' -f5 /proc/$$/stat > '" + pidFile + "'; wait", &sink);
        pid_t pgid = 0;
        for (int tries = 0; tries < 1000 && pgid == 0; ++tries) {
            std::ifstream in(pidFile);
            in >> pgid;
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(pgid, 0) << i;
        io.reset();
        // Nothing of the group is left waiting for this process: neither a zombie nor a member
        // on its way to become one.
        errno = 0;
        EXPECT_EQ(waitpid(-pgid, nullptr, WNOHANG), -1) << i;
        EXPECT_EQ(errno, ECHILD) << i;
        while (waitpid(-pgid, nullptr, 0) > 0) {
        }
    }
}

TEST(ShellReader, PausedReaderResumesWhereItStopped) {
    TempDir dir;
    const std::string path = dir.write("in.pcm", numbered_frames(40, kStereo48kFrame));
    TestSink sink(kStereo48kFrame, testing::kAudioFrameTime);
    testing::FakePacingClock clock;
    Collector collector;
    ShellReader reader("cat '" + path + "'", &sink, clock);
    // Paused in the middle of the first chunk, with the rest of the input read ahead or waiting
    // in the pipe.
    reader.on_data([&](FrameBuffer frame, wrtc::models::FrameData) {
        collector.add(std::move(frame));
        if (collector.frames().size() == 5) {
            reader.set_enabled(false);
        }
    });
    reader.on_eof([&] { collector.end(); });
    reader.open();
    ASSERT_TRUE(collector.wait_for_frames(5));
    ASSERT_TRUE(testing::other_threads_blocked());
    EXPECT_EQ(collector.frames().size(), 5u) << "nothing is delivered while disabled";
    reader.set_enabled(true);
    ASSERT_TRUE(collector.wait_for_end());
    const auto frames = collector.frames();
    ASSERT_EQ(frames.size(), 40u);
    for (uint64_t n = 0; n < 40; ++n) {
        ASSERT_EQ(frames[n], numbered_frame(n, kStereo48kFrame)) << n;
    }
}

}  // namespace
}  // namespace sonorix::io

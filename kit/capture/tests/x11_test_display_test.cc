// The tests' own X11 displays: servers started at once by tests in different network namespaces
// keep apart, and a server that cannot start says why.
#include "kit/capture/testing/x11_test_display.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace webrtc {
namespace {

// Suites run side by side, each in a network namespace of its own, share one file system, where
// Xvfb keeps what it makes for a display number (its compiled keymap): no two servers of the
// machine may have the same number, however their namespaces differ.
TEST(X11TestDisplayTest, DisplaysStartedAtOnceInDifferentNetworkNamespacesHaveDifferentNumbers) {
    constexpr int kDisplays = 3;
    std::vector<int> unshare_errors(kDisplays, 0);
    std::vector<std::string> names(kDisplays);
    std::vector<std::string> errors(kDisplays);
    std::barrier all_started(kDisplays);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDisplays; ++i) {
        threads.emplace_back([&, i] {
            // Only this thread moves, and the server forked from it.
            if (unshare(CLONE_NEWNET) != 0) {
                unshare_errors[i] = errno;
                all_started.arrive_and_wait();
                return;
            }
            // The server ends with the thread that started it: all are up at once until here.
            X11TestDisplay display(64, 48);
            names[i] = display.name();
            errors[i] = display.error();
            all_started.arrive_and_wait();
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (unshare_errors[0] == EPERM) GTEST_SKIP() << "making a network namespace needs privileges";
    for (int i = 0; i < kDisplays; ++i) {
        ASSERT_EQ(unshare_errors[i], 0) << "unshare: " << std::strerror(unshare_errors[i]);
        ASSERT_FALSE(names[i].empty()) << errors[i];
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
        << names[0] << " " << names[1] << " " << names[2];
}

// An Xvfb first on the PATH, written as a shell script, for as long as it lives.
class FakeXvfb {
public:
    explicit FakeXvfb(const std::string& body) {
        char dir[] = "/tmp/fake-xvfb-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        std::ofstream(dir_ + "/Xvfb") << "#!/bin/sh\n" << body << "\n";
        chmod((dir_ + "/Xvfb").c_str(), 0755);
        const char* path = std::getenv("PATH");
        path_ = path != nullptr ? path : "";
        setenv("PATH", (dir_ + ":" + path_).c_str(), 1);
    }
    ~FakeXvfb() {
        if (dir_.empty()) return;
        setenv("PATH", path_.c_str(), 1);
        unlink((dir_ + "/Xvfb").c_str());
        rmdir(dir_.c_str());
    }
    FakeXvfb(const FakeXvfb&) = delete;
    FakeXvfb& operator=(const FakeXvfb&) = delete;

    bool ok() const { return !dir_.empty(); }

private:
    std::string dir_;
    std::string path_;
};

TEST(X11TestDisplayTest, AServerThatEndsBeforeItReportsSaysHowAndWhatItWrote) {
    struct Case {
        const char* script;
        const char* said;  // what the error must hold after the display name
    };
    const Case cases[] = {
        {"echo 'XKB: Failed to compile keymap' >&2; echo '(EE) Fatal server error:'; exit 1",
         "exited with status 1 before it reported its display; its output:\n"
         "XKB: Failed to compile keymap\n(EE) Fatal server error:"},
        {"kill -TERM $$", "was killed by signal 15 before it reported its display; it wrote nothing"},
        {"exit 0", "exited with status 0 before it reported its display; it wrote nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        FakeXvfb fake(c.script);
        ASSERT_TRUE(fake.ok());
        X11TestDisplay display(64, 48);
        EXPECT_FALSE(display.ok());
        const std::string& error = display.error();
        EXPECT_EQ(error.rfind("Xvfb :", 0), 0u) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace webrtc

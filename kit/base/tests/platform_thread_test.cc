/*
 * Starts joinable platform threads and checks their visible name, their ownership and their
 * joining. Results are read after Finalize() or the destructor, both of which wait for the thread,
 * so the variables captured by reference outlive its use of them.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kit/base/platform_thread.h"

namespace webrtc {
namespace {

TEST(PlatformThread, NamesAreCutToFifteenBytes) {
    struct Case {
        const char* name;
        const char* shown;
    };
    // Linux keeps 16 bytes for a thread name including the terminator, which leaves 15:
    // "ThreadedReader_2" loses its last character.
    const Case cases[] = {
        {"srx-media", "srx-media"},
        {"ThreadedMixer", "ThreadedMixer"},
        {"ThreadedReader_2", "ThreadedReader_"},
        {"DesktopCapturerModule", "DesktopCapturer"},
        {"exactly15-chars", "exactly15-chars"},
        // "é" is two bytes at offsets 14-15: it is dropped whole, not split.
        {"abcdefghijklmné", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        std::string seen;
        PlatformThread thread =
            PlatformThread::SpawnJoinable([&seen] { seen = GetCurrentThreadName(); }, c.name);
        EXPECT_FALSE(thread.empty());
        thread.Finalize();
        EXPECT_TRUE(thread.empty());
        EXPECT_EQ(seen, c.shown) << c.name;
    }
}

TEST(PlatformThread, DestructorJoins) {
    std::atomic<bool> ran{false};
    {
        PlatformThread thread = PlatformThread::SpawnJoinable([&ran] { ran = true; }, "joiner");
    }
    EXPECT_TRUE(ran.load());
}

TEST(PlatformThread, MovedThreadIsJoinedByItsNewOwner) {
    std::atomic<int> runs{0};
    PlatformThread a = PlatformThread::SpawnJoinable([&runs] { ++runs; }, "first");
    PlatformThread b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(b.empty());
    // Assigning over a handle that still owns a thread waits for that thread first, so neither run
    // is lost and the count reaches 2.
    b = PlatformThread::SpawnJoinable([&runs] { ++runs; }, "second");  // joins the first
    b.Finalize();
    EXPECT_EQ(runs.load(), 2);
}

TEST(PlatformThread, RealtimePriorityIsBestEffort) {
    std::atomic<bool> ran{false};
    // The system may refuse realtime scheduling to an unprivileged process; the thread must run
    // regardless.
    PlatformThread thread = PlatformThread::SpawnJoinable(
        [&ran] { ran = true; }, "rt", ThreadAttributes().SetPriority(ThreadPriority::kRealtime));
    thread.Finalize();
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace webrtc

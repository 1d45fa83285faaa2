/*
 * Tests a thread wrapper through posted tasks, delayed tasks and blocking calls, some of them
 * nested across threads. Tasks write to variables on the test's stack, and a blocking call serves
 * as the barrier: it runs after the tasks queued before it, so once it returns the test can read
 * their results.
 */
#include <wrtc/utils/safe_thread.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/event.h"
#include "kit/base/fake_clock.h"

namespace wrtc::utils {
namespace {

std::string ThreadComm(pid_t tid) {
    // Linux keeps each thread's name here, so the check sees what the kernel holds. It cuts names
    // to 15 characters; those used below are shorter.
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(SafeThread, NamedThreadRunsTasksInOrder) {
    auto thread = SafeThread::Create();
    thread->SetName("srx-media");
    thread->Start();
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) thread->PostTask([&order, i] { order.push_back(i); });
    // Queued behind the 50 tasks, so its return means that they have run and `order` needs no
    // lock.
    const pid_t tid = thread->BlockingCall([] { return gettid(); });
    EXPECT_EQ(ThreadComm(tid), "srx-media");
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(thread->IsCurrent());
    EXPECT_TRUE(thread->BlockingCall([&] { return thread->IsCurrent(); }));
    EXPECT_EQ(thread->socketServer(), thread->thread()->socketserver());
}

TEST(SafeThread, DelayedTasksFollowTheKitClock) {
    // Declared before the thread so that it is in force when the thread starts and is removed only
    // after the thread is gone.
    webrtc::ScopedFakeClock clock;
    auto thread = SafeThread::Create();
    thread->Start();
    std::atomic<bool> fired{false};
    thread->PostDelayedTask([&fired] { fired = true; }, webrtc::TimeDelta::Seconds(10));
    // One millisecond short of the 10 s delay. The empty blocking call then gives the thread a
    // turn before the flag is read.
    clock.AdvanceTime(webrtc::TimeDelta::Millis(9'999));
    thread->BlockingCall([] {});
    EXPECT_FALSE(fired.load());
    clock.AdvanceTime(webrtc::TimeDelta::Millis(1));
    thread->BlockingCall([] {});
    EXPECT_TRUE(fired.load());
}

TEST(SafeThread, FactoryDirectionsAndSocketServer) {
    auto network = SafeThread::CreateWithSocketServer();
    auto worker = SafeThread::Create();
    auto signaling = SafeThread::Create();
    network->SetName("srx-net");
    worker->SetName("srx-work");
    signaling->SetName("srx-media");
    for (auto* t : {network.get(), worker.get(), signaling.get()}) t->Start();
    signaling->AllowInvokesToThread(*worker);
    signaling->AllowInvokesToThread(network.get());
    worker->AllowInvokesToThread(*network);
    const bool network_watches = network->BlockingCall([&] {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const bool added = network->socketServer()->AddFd(fds[0], webrtc::SocketServer::kIoRead,
                                                           [](uint32_t) {});
        network->socketServer()->RemoveFd(fds[0]);
        close(fds[0]);
        close(fds[1]);
        return added;
    });
    EXPECT_TRUE(network_watches);
    EXPECT_EQ(signaling->BlockingCall([&] {
        return worker->BlockingCall([&] { return network->BlockingCall([] { return 1; }); });
    }),
              1);
}

TEST(SafeThread, StopWaitsForTheThreadAndDropsQueuedTasks) {
    auto thread = SafeThread::Create();
    thread->Start();
    std::atomic<int> ran{0};
    webrtc::Event started;
    webrtc::Event release;
    thread->PostTask([&] {
        started.Set();
        release.Wait(webrtc::TimeDelta::Seconds(10));
        // Quitting from inside the running task ends the loop once this task returns. The next
        // task is queued while this one still waits on `release`, so it is left unrun and `ran`
        // ends at 1, not 11.
        thread->thread()->Quit();
        ++ran;
    });
    ASSERT_TRUE(started.Wait(webrtc::TimeDelta::Seconds(10)));
    thread->PostTask([&ran] { ran += 10; });
    release.Set();
    thread->Stop();
    EXPECT_EQ(ran.load(), 1);
    thread->PostTask([&ran] { ran += 100; });
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace wrtc::utils

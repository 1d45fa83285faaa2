/*
 * Checks the kit's Thread: posting order, delayed tasks, blocking calls and the rules on who may
 * block on whom, shutdown, naming and task safety flags. Tasks are posted from the test's thread,
 * and an empty BlockingCall then serves as a barrier: it queues behind earlier tasks, so once it
 * returns they have run and their results can be read without a lock. Tests with delays install a
 * fake clock before they create the thread, which makes due times exact. Captured locals must
 * outlive the tasks that use them, so several tests depend on declaration order or an explicit
 * Stop().
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/event.h"
#include "kit/base/fake_clock.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/thread.h"

namespace webrtc {
namespace {

constexpr TimeDelta kTestDeadline = TimeDelta::Seconds(10);

// The name has to be set before Start(); on a running thread SetName is refused.
std::unique_ptr<Thread> StartedThread(const char* name) {
    auto thread = Thread::Create();
    thread->SetName(name, nullptr);
    EXPECT_TRUE(thread->Start());
    return thread;
}

// Asks the kernel for the name through /proc, since the kit keeps its own uncut copy. An id that
// no longer exists gives an empty string.
std::string ThreadComm(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(Thread, RunsTasksInPostOrder) {
    auto thread = StartedThread("fifo");
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) thread->PostTask([&order, i] { order.push_back(i); });
    thread->BlockingCall([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(Thread, KeepsEachPostersOrderUnderConcurrentPosting) {
    auto thread = StartedThread("posters");
    constexpr int kPosters = 4;
    constexpr int kTasks = 500;
    // One list per poster, created up front so the outer vector never moves. Only the target
    // thread writes to them, and no order is expected between posters.
    std::vector<std::vector<int>> seen(kPosters);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) thread->PostTask([&seen, p, i] { seen[p].push_back(i); });
        });
    }
    // The posters must be done first, or some of their tasks could queue behind the barrier below.
    for (auto& poster : posters) poster.join();
    thread->BlockingCall([] {});
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasks));
        for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[p][i], i);
    }
}

TEST(Thread, DelayedTasksRunInDueOrderUnderTheFakeClock) {
    // Declared before the thread so that it is destroyed after it and the thread lives entirely on
    // fake time.
    ScopedFakeClock clock;
    auto thread = StartedThread("delayed");
    std::vector<std::string> ran;
    auto record = [&ran](std::string what) { return [&ran, what] { ran.push_back(what); }; };
    thread->PostDelayedTask(record("30"), TimeDelta::Millis(30));
    thread->PostDelayedTask(record("10"), TimeDelta::Millis(10));
    thread->PostDelayedTask(record("20a"), TimeDelta::Millis(20));
    thread->PostDelayedTask(record("20b"), TimeDelta::Millis(20));
    thread->PostTask(record("now"));

    thread->BlockingCall([] {});
    EXPECT_EQ(ran, std::vector<std::string>({"now"}));

    // At 9 ms the earliest task is still one millisecond short.
    clock.AdvanceTime(TimeDelta::Millis(9));
    thread->BlockingCall([] {});
    EXPECT_EQ(ran, std::vector<std::string>({"now"}));

    // A task is due at exactly its delay, not just after it.
    clock.AdvanceTime(TimeDelta::Millis(1));
    thread->BlockingCall([] {});
    EXPECT_EQ(ran, std::vector<std::string>({"now", "10"}));

    // The jump makes 20a, 20b and 30 due together. They must still run by due time, equal times by
    // posting order, and ahead of the immediate task posted next.
    clock.AdvanceTime(TimeDelta::Seconds(10));
    thread->PostTask(record("after"));  // posted later than everything that is now due
    thread->BlockingCall([] {});
    EXPECT_EQ(ran, std::vector<std::string>({"now", "10", "20a", "20b", "30", "after"}));
}

TEST(Thread, ManyDelayedTasksRunInDueThenPostOrder) {
    ScopedFakeClock clock;
    auto thread = StartedThread("many");
    // The fixed seed makes every run use the same delays.
    std::mt19937 random(7);
    std::vector<std::pair<int, int>> posted;  // (delay ms, post index)
    std::vector<int> ran;
    for (int i = 0; i < 300; ++i) {
        // The remainder is 0 to 39, so delays run from -5 to 34 ms. Negative ones are recorded as
        // 0 below, since they compete with the zero delays by posting order alone.
        const int delay = static_cast<int>(random() % 40) - 5;  // a few negative: run at once
        posted.emplace_back(std::max(delay, 0), i);
        thread->PostDelayedTask([&ran, i] { ran.push_back(i); }, TimeDelta::Millis(delay));
    }
    // Checks first and advances afterwards, so round ms sees the clock at exactly ms. The largest
    // delay is 34, so 40 rounds cover them all.
    for (int ms = 0; ms < 40; ++ms) {
        thread->BlockingCall([] {});
        // Nothing runs ahead of its time.
        for (int index : ran) EXPECT_LE(posted[index].first, ms);
        clock.AdvanceTime(TimeDelta::Millis(1));
    }
    thread->BlockingCall([] {});
    // Sorting has to wait until here because the loop above looks entries up by post index. A
    // stable sort keeps equal delays in posting order, which is the order expected of the thread.
    std::stable_sort(posted.begin(), posted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(ran.size(), posted.size());
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], posted[i].second) << i;
}

TEST(Thread, DelayedTaskPostedFromATaskFallsDueByTheFakeClock) {
    ScopedFakeClock clock;
    auto thread = StartedThread("rearm");
    std::atomic<int> ticks{0};
    std::function<void()> tick = [&] {
        ++ticks;
        // Posts a small lambda that calls tick by reference, so the function object must outlive
        // the pending task.
        thread->PostDelayedTask([&] { tick(); }, TimeDelta::Seconds(1));
    };
    thread->PostTask([&] { tick(); });
    thread->BlockingCall([] {});
    EXPECT_EQ(ticks.load(), 1);
    for (int i = 0; i < 5; ++i) {
        clock.AdvanceTime(TimeDelta::Seconds(1));
        thread->BlockingCall([] {});
    }
    // One tick from the first post and one for each of the five seconds.
    EXPECT_EQ(ticks.load(), 6);
    // A next tick is always pending and refers to tick and ticks, which are destroyed before
    // thread. Stopping here drops it while they still exist.
    thread->Stop();
}

TEST(Thread, DelayedTaskRunsOnTheRealClock) {
    auto thread = StartedThread("real-delay");
    Event done;
    // Read before posting, so the measured time cannot come out shorter than the delay. There is
    // no upper limit, because a busy machine may run the task late.
    const int64_t posted = TimeMillis();
    int64_t ran_at = 0;
    thread->PostDelayedTask(
        [&] {
            ran_at = TimeMillis();
            done.Set();
        },
        TimeDelta::Millis(5));
    ASSERT_TRUE(done.Wait(kTestDeadline));
    EXPECT_GE(ran_at - posted, 5);
}

TEST(Thread, BlockingCallReturnsValuesAndRunsOnTheTarget) {
    auto thread = StartedThread("target");
    EXPECT_EQ(thread->BlockingCall([] { return 42; }), 42);
    EXPECT_EQ(thread->BlockingCall([] { return std::string("text"); }), "text");
    // The result is move-only, so it has to be moved back to the caller rather than copied.
    auto owned = thread->BlockingCall([] { return std::make_unique<int>(5); });
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 5);
    int value = 1;
    // The explicit return type matters: without it the lambda would return a copy and the
    // addresses would differ.
    int& ref = thread->BlockingCall([&value]() -> int& { return value; });
    EXPECT_EQ(&ref, &value);
    Thread* seen = nullptr;
    bool current = false;
    thread->BlockingCall([&] {
        seen = Thread::Current();
        current = thread->IsCurrent();
    });
    EXPECT_EQ(seen, thread.get());
    EXPECT_TRUE(current);
    EXPECT_FALSE(thread->IsCurrent());
    // The test runs on a plain thread that the kit does not know, so there is no current Thread
    // here.
    EXPECT_EQ(Thread::Current(), nullptr);
    EXPECT_EQ(TaskQueueBase::Current(), nullptr);
    EXPECT_EQ(thread->BlockingCall([] { return TaskQueueBase::Current(); }), thread.get());
}

TEST(Thread, BlockingCallOnItsOwnThreadRunsInline) {
    auto thread = StartedThread("inline");
    std::vector<int> order;
    thread->BlockingCall([&] {
        order.push_back(1);
        // Queueing this call would hang: the outer call occupies the thread, so the inner one
        // would wait for itself. It runs on the spot, which puts 2 before the 7 it returns.
        const int inner = thread->BlockingCall([&] {
            order.push_back(2);
            return 7;
        });
        order.push_back(inner);
    });
    EXPECT_EQ(order, std::vector<int>({1, 2, 7}));
}

TEST(Thread, BlockingCallWaitsBehindQueuedTasks) {
    auto thread = StartedThread("queued");
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) thread->PostTask([&order, i] { order.push_back(i); });
    thread->BlockingCall([&order] { order.push_back(99); });
    EXPECT_EQ(order, std::vector<int>({0, 1, 2, 99}));
}

TEST(Thread, BlockingCallRethrowsExceptions) {
    auto thread = StartedThread("thrower");
    // The exception is carried from the target thread to the caller and thrown there, so it does
    // not end the target.
    EXPECT_THROW(thread->BlockingCall([]() -> int { throw std::invalid_argument("bad"); }),
                 std::invalid_argument);
    EXPECT_EQ(thread->BlockingCall([] { return 3; }), 3);  // the thread is still fine
}

TEST(Thread, AllowedDirectionsWork) {
    auto network = StartedThread("net");
    auto worker = StartedThread("work");
    auto signaling = StartedThread("media");
    // Permissions go one way: allowing signaling to block on worker gives worker nothing in
    // return.
    signaling->AllowInvokesToThread(worker.get());
    signaling->AllowInvokesToThread(network.get());
    worker->AllowInvokesToThread(network.get());
    network->DisallowAllInvokes();

    // Goes through two hops, signaling to worker to network, and adds 1 on the way back: 3 + 1 =
    // 4.
    const int result = signaling->BlockingCall([&] {
        return worker->BlockingCall([&] { return network->BlockingCall([] { return 3; }) + 1; });
    });
    EXPECT_EQ(result, 4);
    EXPECT_EQ(signaling->BlockingCall([&] { return network->BlockingCall([] { return 5; }); }), 5);
    // A thread that is not a kit thread may block on any of them.
    EXPECT_EQ(network->BlockingCall([] { return 6; }), 6);
    EXPECT_TRUE(signaling->IsInvokeToThreadAllowed(worker.get()));
    EXPECT_FALSE(worker->IsInvokeToThreadAllowed(signaling.get()));
    EXPECT_FALSE(network->IsInvokeToThreadAllowed(worker.get()));
    // A thread may call itself even after DisallowAllInvokes, since such a call runs inline and
    // blocks on nobody.
    EXPECT_TRUE(network->IsInvokeToThreadAllowed(network.get()));
}

TEST(ThreadDeathTest, DisallowedDirectionFailsLoudly) {
    // In this style the child process runs the test from its beginning, so it starts its own
    // threads; a bare fork would keep just the calling one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto network = StartedThread("net");
    auto worker = StartedThread("work");
    worker->AllowInvokesToThread(network.get());
    network->DisallowAllInvokes();
    EXPECT_DEATH(network->BlockingCall([&] { worker->BlockingCall([] {}); }),
                 "blocking call from thread \"net\" to thread \"work\" is not allowed");
}

TEST(ThreadDeathTest, CycleOfBlockingCallsFailsLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto a = StartedThread("a");
    auto b = StartedThread("b");
    // No permissions are set on a or b, so it is the cycle itself that is refused: a is waiting
    // for b and could never serve b's call.
    EXPECT_DEATH(a->BlockingCall([&] { b->BlockingCall([&] { a->BlockingCall([] {}); }); }),
                 "blocking call from thread \"b\" to thread \"a\" would deadlock");
}

TEST(Thread, BlockingCallToAThreadThatIsNotRunningThrows) {
    auto never_started = Thread::Create();
    // Nothing would ever run the task, so throwing spares the caller an endless wait. A stopped
    // thread is treated the same way.
    EXPECT_THROW(never_started->BlockingCall([] {}), std::runtime_error);
    auto stopped = StartedThread("stopped");
    stopped->Stop();
    EXPECT_THROW(stopped->BlockingCall([] {}), std::runtime_error);
}

// Records on which kit thread it was destroyed.
struct DestructionProbe {
    explicit DestructionProbe(std::atomic<Thread*>* where) : where(where) {}
    // Empties the source, so of all the objects a task passes through while being moved into the
    // queue just the final one reports.
    DestructionProbe(DestructionProbe&& other) noexcept : where(std::exchange(other.where, nullptr)) {}
    ~DestructionProbe() {
        if (where != nullptr) *where = Thread::Current();
    }
    std::atomic<Thread*>* where;
};

TEST(Thread, StopDropsQueuedTasksOnTheStoppingThreadAndWaitsForIt) {
    auto thread = StartedThread("stopper");
    pid_t tid = 0;
    std::atomic<int> ran{0};
    std::atomic<Thread*> destroyed_on{nullptr};
    Event blocked;
    Event release;
    // Holds the thread inside this task until the six below are queued, so that Quit() finds them
    // all still waiting.
    thread->PostTask([&] {
        tid = gettid();
        blocked.Set();
        release.Wait(kTestDeadline);
        thread->Quit();  // the queued tasks below must now be dropped, not run
    });
    ASSERT_TRUE(blocked.Wait(kTestDeadline));
    for (int i = 0; i < 5; ++i) thread->PostTask([&ran] { ++ran; });
    thread->PostTask([probe = DestructionProbe(&destroyed_on), &ran] { ++ran; });
    release.Set();
    thread->Stop();
    EXPECT_EQ(ran.load(), 0);
    // The dropped task was destroyed on the thread it was posted to, not by the caller of Stop(),
    // so captured objects are released where they would have been used.
    EXPECT_EQ(destroyed_on.load(), thread.get());
    struct stat info;
    // The kernel's entry for the thread is gone, which shows that Stop() waited for the thread to
    // end and did not merely ask it to.
    EXPECT_NE(stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info), 0)
        << "the OS thread still exists after Stop()";
    // Posting to a stopped thread destroys the task at once.
    std::atomic<Thread*> late{thread.get()};
    thread->PostTask([probe = DestructionProbe(&late), &ran] { ++ran; });
    EXPECT_EQ(late.load(), nullptr);
    EXPECT_EQ(ran.load(), 0);
    // Stopping is final; the same object cannot be started again.
    EXPECT_FALSE(thread->Start());
}

TEST(Thread, DestructorStopsARunningThread) {
    std::atomic<int> ran{0};
    {
        auto thread = StartedThread("dtor");
        thread->BlockingCall([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(Thread, TasksPostedBeforeStartRunAfterIt) {
    auto thread = Thread::Create();
    std::vector<int> order;
    thread->PostTask([&order] { order.push_back(1); });
    thread->PostTask([&order] { order.push_back(2); });
    ASSERT_TRUE(thread->Start());
    // A second Start() is refused without disturbing the thread that is already running.
    EXPECT_FALSE(thread->Start());
    thread->BlockingCall([] {});
    EXPECT_EQ(order, std::vector<int>({1, 2}));
}

TEST(Thread, OwnerReleasedByItsOwnTaskEndsTheThreadSafely) {
    auto owned = StartedThread("selfstop");
    // owned is moved into the task below, so posting needs a plain pointer, valid only while that
    // task has not yet reset its owner.
    Thread* raw = owned.get();
    Event dropped;
    // Sets the event when the task holding it is destroyed, whether or not it ran; a moved-from
    // object stays silent.
    struct Signal {
        Event* event;
        Signal(Event* e) : event(e) {}
        Signal(Signal&& other) noexcept : event(std::exchange(other.event, nullptr)) {}
        ~Signal() {
            if (event) event->Set();
        }
    };
    Event holding;
    raw->PostTask([&, owned = std::move(owned)]() mutable {
        // Waits until the second task is queued; otherwise the thread could be destroyed before
        // raw is used for that post.
        holding.Wait(kTestDeadline);
        owned.reset();  // destroys the Thread from its own task
        // The task is still executing, but its Thread object is gone and must no longer be
        // reported as current.
        EXPECT_EQ(Thread::Current(), nullptr);
    });
    raw->PostTask([signal = Signal(&dropped)] { ADD_FAILURE() << "ran after its thread was destroyed"; });
    holding.Set();
    EXPECT_TRUE(dropped.Wait(kTestDeadline));
}

TEST(Thread, OsThreadNameIsSetAndCut) {
    struct Case {
        const char* name;
        const char* comm;
    };
    const Case cases[] = {{"srx-net", "srx-net"},
                          {"LogSink", "LogSink"},
                          {"DesktopCapturerModule", "DesktopCapturer"}};
    for (const Case& c : cases) {
        auto thread = StartedThread(c.name);
        // The object keeps the full name; the cut to 15 bytes applies to the system's copy alone.
        EXPECT_EQ(thread->name(), c.name);
        const pid_t tid = thread->BlockingCall([] { return gettid(); });
        EXPECT_EQ(ThreadComm(tid), c.comm);
        EXPECT_FALSE(thread->SetName("late", nullptr));
    }
}

TEST(Thread, SafeTaskDoesNothingOnceTheFlagIsDead) {
    auto thread = StartedThread("safety");
    // Each task adds a different power of ten, so the sum tells which ones ran: 1 + 100 = 101,
    // while 10 and 1000 were held back.
    int ran = 0;
    auto flag = PendingTaskSafetyFlag::Create();
    thread->PostTask(SafeTask(flag, [&ran] { ++ran; }));
    // Runs on the thread behind the first task, so that one still finds the flag alive and the
    // next does not.
    thread->BlockingCall([&flag] { flag->SetNotAlive(); });
    thread->PostTask(SafeTask(flag, [&ran] { ran += 10; }));
    {
        ScopedTaskSafety scoped;
        thread->BlockingCall([] {});
        thread->PostTask(SafeTask(scoped.flag(), [&ran] { ran += 100; }));
        // Lets the task run before scoped leaves the block and marks its flag dead.
        thread->BlockingCall([] {});
        EXPECT_TRUE(scoped.flag()->alive());
    }
    // This flag is not alive from the outset, so its task is held back without SetNotAlive ever
    // being called.
    auto inactive = PendingTaskSafetyFlag::CreateDetachedInactive();
    thread->PostTask(SafeTask(inactive, [&ran] { ran += 1000; }));
    thread->BlockingCall([] {});
    EXPECT_EQ(ran, 101);
}

TEST(Thread, ScopedTaskSafetyKillsTasksQueuedForTheOwner) {
    ScopedFakeClock clock;
    auto thread = StartedThread("owner");
    int ran = 0;
    {
        // Destroyed at the end of this block, while the task is still ten seconds from due. The
        // queued wrapper holds the flag itself, so it can later find it dead and skip the body.
        ScopedTaskSafety safety;
        thread->PostDelayedTask(SafeTask(safety.flag(), [&ran] { ++ran; }), TimeDelta::Seconds(10));
    }
    clock.AdvanceTime(TimeDelta::Seconds(10));
    thread->BlockingCall([] {});
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace webrtc

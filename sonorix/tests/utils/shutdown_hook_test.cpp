#include "utils/shutdown_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/testing/log_capture.h"

namespace sonorix::utils {
namespace {

TEST(ShutdownHook, IdsCountFromOneAndUnknownIdsAreIgnored) {
    ShutdownHook hooks;
    int runs = 0;
    EXPECT_EQ(hooks.add_function([&] { ++runs; }), 1u);
    EXPECT_EQ(hooks.add_function([&] { ++runs; }), 2u);
    EXPECT_EQ(hooks.add_function([&] { ++runs; }), 3u);
    hooks.remove_function(42);
    hooks.remove_function(2);
    hooks.run_functions();
    EXPECT_EQ(runs, 2);
    // The functions stay stored, and ids are never reused.
    hooks.run_functions();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(hooks.add_function([] {}), 4u);
}

TEST(ShutdownHook, AThrowingFunctionDoesNotStopTheOthers) {
    ShutdownHook hooks;
    int runs = 0;
    hooks.add_function([] { throw std::runtime_error("stop failed"); });
    hooks.add_function([&] { ++runs; });
    hooks.add_function([] { throw 7; });
    hooks.add_function([&] { ++runs; });
    webrtc::LogCapture capture(webrtc::LS_ERROR);
    EXPECT_NO_THROW(hooks.run_functions());
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(capture.lines().size(), 2u);
    int withText = 0;
    for (const auto& line : capture.lines()) {
        if (line.text.find("failed: stop failed") != std::string::npos) ++withText;
    }
    EXPECT_EQ(withText, 1);
}

TEST(ShutdownHook, FunctionsMayChangeTheListWhileItRuns) {
    ShutdownHook hooks;
    int runsA = 0;
    int runsB = 0;
    uint64_t a = 0;
    uint64_t b = 0;
    // Whichever runs first removes the other, which then must not run.
    a = hooks.add_function([&] {
        ++runsA;
        hooks.remove_function(b);
    });
    b = hooks.add_function([&] {
        ++runsB;
        hooks.remove_function(a);
    });
    bool added = false;
    hooks.add_function([&] {
        if (!added) hooks.add_function([] {});
        added = true;
    });
    hooks.run_functions();
    EXPECT_EQ(runsA + runsB, 1);
    EXPECT_TRUE(added);
}

TEST(ShutdownHook, ProcessListRunsWhatIsAdded) {
    int runs = 0;
    const uint64_t first = ShutdownHook::add([&] { ++runs; });
    const uint64_t second = ShutdownHook::add([&] { ++runs; });
    EXPECT_GE(first, 1u);
    EXPECT_EQ(second, first + 1);
    ShutdownHook::run_all();
    EXPECT_EQ(runs, 2);
    ShutdownHook::remove(first);
    ShutdownHook::remove(second);
    ShutdownHook::run_all();
    EXPECT_EQ(runs, 2);
}

// Each environment of the host runs on its own thread: the teardown of one (a worker) stops only
// what that environment made, never the calls of the others or of threads without a scope.
TEST(ShutdownHook, ARunCallsOnlyTheEntriesOfItsThreadsScope) {
    ShutdownHook hooks;
    std::atomic<int> unscoped{0};
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    hooks.add_function([&] { ++unscoped; });
    // Two environments: each adds its entry in its own scope, then waits to be torn down.
    std::mutex mutex;
    std::condition_variable changed;
    int added = 0;
    int turn = 0;
    auto environment = [&](std::atomic<int>& runs, int order) {
        return std::thread([&, order] {
            ShutdownHook::enter_new_scope();
            hooks.add_function([&] { ++runs; });
            std::unique_lock lock(mutex);
            ++added;
            changed.notify_all();
            changed.wait(lock, [&] { return turn == order; });
            hooks.run_functions();
            ++turn;
            changed.notify_all();
        });
    };
    // Turns: 1 tears the first down, 2 is this thread's look, 3 tears the second down.
    std::thread a = environment(first, 1);
    std::thread b = environment(second, 3);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return added == 2; });
        turn = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == 2; });
        EXPECT_EQ(first.load(), 1);
        EXPECT_EQ(second.load(), 0) << "one environment's teardown stopped another's calls";
        turn = 3;
        changed.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(unscoped.load(), 0);
    hooks.run_functions();
    EXPECT_EQ(unscoped.load(), 1);
    EXPECT_EQ(first.load() + second.load(), 2);
}

// At exit every environment's calls stop, whichever thread runs the exit.
TEST(ShutdownHook, ARunOfEveryScopeCallsTheEntriesOfAllScopes) {
    ShutdownHook hooks;
    std::vector<int> runs(3, 0);
    hooks.add_function([&] { ++runs[0]; });
    for (int scope = 1; scope < 3; ++scope) {
        std::thread([&, scope] {
            ShutdownHook::enter_new_scope();
            hooks.add_function([&, scope] { ++runs[scope]; });
        }).join();
    }
    hooks.run_every_scope();
    EXPECT_EQ(runs, std::vector<int>({1, 1, 1}));
}

// Core objects come and go on other threads while the host tears the environment down.
TEST(ShutdownHook, ConcurrentAddRemoveAndRun) {
    ShutdownHook hooks;
    std::atomic<int> runs{0};
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const uint64_t id = hooks.add_function([&] { ++runs; });
                hooks.remove_function(id);
            }
        });
    }
    hooks.add_function([&] { ++runs; });
    for (int i = 0; i < kRounds; ++i) hooks.run_functions();
    for (auto& thread : threads) thread.join();
    EXPECT_GE(runs.load(), kRounds);
    // No id was handed out twice or skipped.
    EXPECT_EQ(hooks.add_function([] {}), uint64_t{kThreads * kRounds + 2});
}

}  // namespace
}  // namespace sonorix::utils

/*
 * Tests a callback slot that can be empty, filled, replaced or cleared, even while it is being
 * called. The call's return value tells what happened: a slot for a void function gives a bool,
 * and one with a result gives an optional. An exception from the stored function ends in the log
 * and does not reach the caller.
 */
#include <wrtc/utils/synchronized_callback.hpp>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/testing/log_capture.h"

namespace wrtc::utils {
namespace {

using webrtc::LogCapture;

TEST(SynchronizedCallback, EmptySlotCallsNothingAndLogsNothing) {
    LogCapture capture;
    synchronized_callback<void(int)> no_result;
    synchronized_callback<std::pair<int, bool>(int)> with_result;
    EXPECT_FALSE(no_result(1));
    EXPECT_FALSE(with_result(1).has_value());
    EXPECT_TRUE(capture.lines().empty());
}

TEST(SynchronizedCallback, CallsTheStoredFunctionWithItsArguments) {
    synchronized_callback<void(int, std::string)> slot;
    std::vector<std::string> seen;
    slot = [&seen](int n, std::string s) { seen.push_back(std::to_string(n) + s); };
    EXPECT_TRUE(slot(7, "x"));
    synchronized_callback<std::pair<int, bool>(int)> ask;
    ask = [](int n) { return std::make_pair(n * 2, true); };
    const auto answer = ask(21);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, 42);
    EXPECT_EQ(seen, std::vector<std::string>({"7x"}));
    ask = nullptr;
    EXPECT_FALSE(ask(1).has_value());
}

TEST(SynchronizedCallback, MoveOnlyArgumentsAreMovedThrough) {
    synchronized_callback<void(uint32_t, std::unique_ptr<int>)> slot;
    int received = 0;
    // A unique_ptr cannot be copied, so this works only if the slot moves its arguments on to the
    // function.
    slot = [&received](uint32_t, std::unique_ptr<int> owned) { received = *owned; };
    EXPECT_TRUE(slot(1, std::make_unique<int>(9)));
    EXPECT_EQ(received, 9);
}

TEST(SynchronizedCallback, ExceptionsAreLoggedAndSwallowed) {
    LogCapture capture;
    synchronized_callback<void()> slot;
    slot = [] { throw std::runtime_error("boom"); };
    // A void function that throws still counts as called, so the answer is true. The slot with a
    // result has no value to hand back after a throw and gives an empty optional.
    EXPECT_TRUE(slot());
    synchronized_callback<int()> with_result;
    // An int is not a std::exception and has no message, which leads to the second log text.
    with_result = []() -> int { throw 5; };
    EXPECT_FALSE(with_result().has_value());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // regex_match must cover the whole line, up to its newline. The source line is matched as any
    // digits, so moving code in that source does not break the test.
    const std::regex thrown(
        R"(\(synchronized_callback\.cpp:\d+\): synchronized_callback threw an exception: boom\n)");
    const std::regex unknown(
        R"(\(synchronized_callback\.cpp:\d+\): synchronized_callback threw an unknown exception\n)");
    EXPECT_TRUE(std::regex_match(lines[0].text, thrown)) << lines[0].text;
    EXPECT_TRUE(std::regex_match(lines[1].text, unknown)) << lines[1].text;
    EXPECT_EQ(lines[0].severity, webrtc::LS_ERROR);
    EXPECT_EQ(lines[1].severity, webrtc::LS_ERROR);
}

TEST(SynchronizedCallback, FunctionMayClearItsOwnSlot) {
    synchronized_callback<void()> slot;
    int calls = 0;
    slot = [&] {
        ++calls;
        slot = nullptr;  // destroys the stored function while its copy runs
        ++calls;
    };
    EXPECT_TRUE(slot());
    EXPECT_FALSE(slot());
    // Both increments belong to the first call, which ran on to its end after clearing the slot.
    EXPECT_EQ(calls, 2);
}

TEST(SynchronizedCallback, ConcurrentSetAndInvoke) {
    synchronized_callback<int(int)> slot;
    std::atomic<int> results{0};
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i) {
            slot = [i](int x) { return x + i; };
            // Clears the slot at i = 0, 3, 6 and so on, so that the invokers can meet it both
            // empty and filled.
            if (i % 3 == 0) slot = nullptr;
        }
        stop = true;
    });
    std::vector<std::thread> invokers;
    for (int t = 0; t < 2; ++t) {
        invokers.emplace_back([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                if (slot(1).has_value()) ++results;
            }
        });
    }
    setter.join();
    for (auto& t : invokers) t.join();
    slot = [](int x) { return x; };
    EXPECT_EQ(slot(3), 3);
}

}  // namespace
}  // namespace wrtc::utils

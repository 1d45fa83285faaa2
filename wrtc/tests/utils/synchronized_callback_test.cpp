#include <wrtc/utils/synchronized_callback.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/logging.h"

namespace wrtc::utils {
namespace {

// Collects kit log lines while it lives.
class Capture : public webrtc::LogSink {
public:
    Capture() { webrtc::LogMessage::AddLogToStream(this, webrtc::LS_VERBOSE); }
    ~Capture() override { webrtc::LogMessage::RemoveLogToStream(this); }
    void OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) override {
        lines.push_back(message);
        severities.push_back(severity);
    }
    void OnLogMessage(const std::string& message) override { lines.push_back(message); }
    std::vector<std::string> lines;
    std::vector<webrtc::LoggingSeverity> severities;
};

TEST(SynchronizedCallback, EmptySlotCallsNothingAndLogsNothing) {
    Capture capture;
    synchronized_callback<void(int)> no_result;
    synchronized_callback<std::pair<int, bool>(int)> with_result;
    EXPECT_FALSE(no_result(1));
    EXPECT_FALSE(with_result(1).has_value());
    EXPECT_TRUE(capture.lines.empty());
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
    slot = [&received](uint32_t, std::unique_ptr<int> owned) { received = *owned; };
    EXPECT_TRUE(slot(1, std::make_unique<int>(9)));
    EXPECT_EQ(received, 9);
}

TEST(SynchronizedCallback, ExceptionsAreLoggedAndSwallowed) {
    Capture capture;
    synchronized_callback<void()> slot;
    slot = [] { throw std::runtime_error("boom"); };
    EXPECT_TRUE(slot());
    synchronized_callback<int()> with_result;
    with_result = []() -> int { throw 5; };
    EXPECT_FALSE(with_result().has_value());
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_NE(capture.lines[0].find("(synchronized_callback.cpp:"), std::string::npos);
    EXPECT_NE(capture.lines[0].find("): synchronized_callback threw an exception: boom\n"),
              std::string::npos);
    EXPECT_NE(capture.lines[1].find("): synchronized_callback threw an unknown exception\n"),
              std::string::npos);
    EXPECT_EQ(capture.severities[0], webrtc::LS_ERROR);
    EXPECT_EQ(capture.severities[1], webrtc::LS_ERROR);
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
    EXPECT_EQ(calls, 2);
}

TEST(SynchronizedCallback, ConcurrentSetAndInvoke) {
    synchronized_callback<int(int)> slot;
    std::atomic<int> results{0};
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i) {
            slot = [i](int x) { return x + i; };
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

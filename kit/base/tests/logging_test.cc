/*
 * Follows a streamed log line from the logging macros to the registered sinks and checks its
 * prefix, severity, tag, filtering and delivery. A typical test puts a LogCapture on the stack,
 * logs, then reads the captured lines back. Two tests register a LogSink of their own instead and
 * must remove it before it leaves scope. Sinks and the stderr switch are process-wide state, so a
 * test that turns stderr off turns it on again before it ends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/epoll_socket_server.h"
#include "kit/base/logging.h"
#include "kit/base/testing/log_capture.h"

namespace webrtc {
namespace {

TEST(Logging, LineReachesSinkWithFileLineAndSeverity) {
    LogCapture capture;
    const int port = 5000;
    // The + 1 names the log statement directly below; a line put between the two would break the
    // expected prefix.
    const int line = __LINE__ + 1;
    RTC_LOG(LS_INFO) << "bound to port " << port;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "(logging_test.cc:" + std::to_string(line) + "): bound to port 5000\n");
    EXPECT_EQ(lines[0].severity, LS_INFO);
    EXPECT_EQ(lines[0].tag, "");
}

TEST(Logging, EverySeverityKeepsItsValue) {
    LogCapture capture;
    RTC_LOG(LS_VERBOSE) << "v";
    RTC_LOG(LS_INFO) << "i";
    RTC_LOG(LS_WARNING) << "w";
    RTC_LOG(LS_ERROR) << "e";
    const LoggingSeverity severity = LS_WARNING;
    // RTC_LOG_V takes its severity at run time, which accounts for the second LS_WARNING at the
    // end of the expected list.
    RTC_LOG_V(severity) << "x";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    const LoggingSeverity expected[] = {LS_VERBOSE, LS_INFO, LS_WARNING, LS_ERROR, LS_WARNING};
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].severity, expected[i]) << i;
    EXPECT_EQ(static_cast<int>(LS_VERBOSE), 0);
    EXPECT_EQ(static_cast<int>(LS_NONE), 4);
}

TEST(Logging, KitFileLinesKeepTheirExtension) {
    // A line logged by the kit itself (epoll_socket_server.cc refuses a closed descriptor).
    LogCapture capture(LS_WARNING);
    EpollSocketServer server;
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Once closed, the number refers to no open file, so registering it fails and the server logs
    // its one warning.
    close(fd);
    EXPECT_FALSE(server.AddFd(fd, SocketServer::kIoRead, [](uint32_t) {}));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0].text,
                                 std::regex(R"(\(epoll_socket_server\.cc:\d+\): epoll_ctl\(ADD\) failed for fd \d+: .*\n)")))
        << lines[0].text;
    EXPECT_EQ(lines[0].severity, LS_WARNING);
}

TEST(Logging, MinimumSeverityFiltersPerSink) {
    LogCapture all(LS_VERBOSE);
    LogCapture errors(LS_ERROR);
    RTC_LOG(LS_INFO) << "info";
    RTC_LOG(LS_ERROR) << "error";
    EXPECT_EQ(all.lines().size(), 2u);
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_NE(errors.lines()[0].text.find("): error\n"), std::string::npos);
    // Asked about one sink, GetLogToStream returns that sink's threshold; asked without one, it
    // returns the lowest threshold among the sinks, here LS_VERBOSE from the first capture.
    EXPECT_EQ(LogMessage::GetLogToStream(&errors), LS_ERROR);
    EXPECT_EQ(LogMessage::GetLogToStream(), LS_VERBOSE);
}

TEST(Logging, RemovedSinkGetsNothing) {
    // Declared outside the block so the lines survive the capture they are copied from.
    std::vector<LogCapture::Line> seen;
    {
        LogCapture capture;
        RTC_LOG(LS_INFO) << "one";
        LogMessage::RemoveLogToStream(&capture);
        RTC_LOG(LS_INFO) << "two";
        seen = capture.lines();
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].text.find("one"), std::string::npos);
    // With no sink left there is no threshold to report, and the answer is LS_NONE.
    EXPECT_EQ(LogMessage::GetLogToStream(), LS_NONE);
}

TEST(Logging, NoSinksMeansArgumentsAreNotEvaluated) {
    // With stderr off and no sink attached nobody would receive the line, so the macro skips the
    // whole stream expression and count() does not run.
    LogMessage::SetLogToStderr(false);
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    RTC_LOG(LS_VERBOSE) << count();
    LogMessage::SetLogToStderr(true);
    EXPECT_EQ(evaluated, 0);
    LogCapture capture;
    RTC_LOG(LS_VERBOSE) << count();
    EXPECT_EQ(evaluated, 1);
}

TEST(Logging, TaggedLinesUseTheTaggedOverload) {
    LogCapture capture;
    RTC_LOG_TAG(LS_WARNING, "Reflector") << "hello";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "Reflector");
    EXPECT_EQ(lines[0].severity, LS_WARNING);
}

// The default overloads fall through: tagged -> "tag: " + text with severity -> text alone.
class PlainSink : public LogSink {
public:
    // Just the text-only overload is overridden, so whatever arrives here has passed through the
    // base class's defaults.
    void OnLogMessage(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

TEST(Logging, DefaultOverloadsFallThroughToPlainText) {
    PlainSink sink;
    LogMessage::AddLogToStream(&sink, LS_INFO);
    RTC_LOG(LS_INFO) << "plain";
    RTC_LOG_TAG(LS_INFO, "T") << "tagged";
    LogMessage::RemoveLogToStream(&sink);
    ASSERT_EQ(sink.messages.size(), 2u);
    // The prefix "(logging_test.cc:" is 17 characters; the tag puts "T: " in front, which makes 20
    // below.
    EXPECT_EQ(sink.messages[0].substr(0, 17), "(logging_test.cc:");
    EXPECT_EQ(sink.messages[1].substr(0, 20), "T: (logging_test.cc:");
}

// Logs again from inside its own callback, which would recurse without end or block on a lock if
// delivery were not guarded against re-entry.
class LoggingSink : public LogSink {
public:
    void OnLogMessage(const std::string& message) override {
        ++calls;
        RTC_LOG(LS_ERROR) << "from inside the sink: " << message;
    }
    int calls = 0;
};

TEST(Logging, SinkThatLogsDoesNotDeadlockOrRecurse) {
    LoggingSink sink;
    LogMessage::AddLogToStream(&sink, LS_INFO);
    LogMessage::SetLogToStderr(false);
    RTC_LOG(LS_INFO) << "outer";
    LogMessage::SetLogToStderr(true);
    LogMessage::RemoveLogToStream(&sink);
    // The nested LS_ERROR line passes the sink's LS_INFO threshold, so a count of 1 shows that it
    // was held back for being nested, not for its severity.
    EXPECT_EQ(sink.calls, 1);
}

TEST(Logging, StripPathKeepsTheBareFileName) {
    EXPECT_EQ(LogMessage::StripPath("/work/kit/base/thread.cc"), "thread.cc");
    EXPECT_EQ(LogMessage::StripPath("wrtc/src/utils/json.cpp"), "json.cpp");
    EXPECT_EQ(LogMessage::StripPath("name.h"), "name.h");
    // Backslashes separate directories as well, and a name without any separator comes back whole.
    EXPECT_EQ(LogMessage::StripPath("a\\b\\c.cc"), "c.cc");
}

TEST(Logging, ConcurrentLoggersDeliverWholeLines) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; kLines is a
        // compile-time constant and needs no capture.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) RTC_LOG(LS_VERBOSE) << "thread " << t << " line " << i;
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex shape(R"(\(logging_test\.cc:\d+\): thread \d line \d+\n)");
    // regex_match must cover the entire text, so two lines mixed together would fail even if the
    // total of 800 were right.
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line.text, shape)) << line.text;
}

}  // namespace
}  // namespace webrtc

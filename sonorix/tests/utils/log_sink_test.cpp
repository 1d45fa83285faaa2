/*
 * Checks the path of a log line from the kit's logging macros through LogSink to a registered
 * logger. A line is split into file, extension, number and text, then delivered with a level and a
 * source. The sink is reference counted and the logger is registered separately, both for the
 * whole process, so each get_or_create here is paired with an un_ref and loggers are removed
 * before their captures die. Delivery tests tag their lines t1 to t5 and filter on that prefix,
 * which keeps unrelated lines out of the counts.
 */
#include "utils/log_sink.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/logging.h"

namespace sonorix::utils {
namespace {

struct ParseCase {
    const char* line;
    std::optional<LogSink::ParsedLine> expected;
};

LogSink::ParsedLine parsed(std::string file, std::string extension, uint32_t line,
                           std::string text) {
    return {std::move(file), std::move(extension), line, std::move(text)};
}

TEST(LogSinkParse, Table) {
    // At most one blank or tab after the location is dropped, so two spaces leave one in the text,
    // and the text ends at the first newline. The extension starts after the last dot before the
    // number. The number must be all digits and fit 32 bits: 4294967295 passes and 4294967296 is
    // refused. A location without a dot, a colon or the closing "):" gives no result.
    const ParseCase cases[] = {
        {"(calls.cpp:89): Connecting...\n", parsed("calls.cpp", "cpp", 89, "Connecting...")},
        {"(port.cc:1234):\tgathering", parsed("port.cc", "cc", 1234, "gathering")},
        {"(a.b.cc:7):  x", parsed("a.b.cc", "cc", 7, " x")},
        {"(file.cc:007): x", parsed("file.cc", "cc", 7, "x")},
        {"(f.cpp:4294967295): max", parsed("f.cpp", "cpp", 4294967295u, "max")},
        {"(f.cpp:1):", parsed("f.cpp", "cpp", 1, "")},
        {"(f.cpp:1):no blank", parsed("f.cpp", "cpp", 1, "no blank")},
        {"(f.cpp:1): two\nlines", parsed("f.cpp", "cpp", 1, "two")},
        // A tagged line keeps its tag in front of the parenthesis.
        {"T: (thread.cc:12): started", parsed("thread.cc", "cc", 12, "started")},
        // The first "):" after the first "(" ends the location; later ones are text.
        {"(x.cpp:3): f(a): b", parsed("x.cpp", "cpp", 3, "f(a): b")},
        // The last colon splits file and number; the dot may sit anywhere before it.
        {"(dir.v2/x:9): y", parsed("dir.v2/x", "v2/x", 9, "y")},
        {"(file:12): x", std::nullopt},
        {"(file.cc:): x", std::nullopt},
        {"(file.cc:12a): x", std::nullopt},
        {"(file.cc:-1): x", std::nullopt},
        {"(file.cc: 1): x", std::nullopt},
        {"(file.cc:4294967296): x", std::nullopt},
        {"(file.cc12): x", std::nullopt},
        {"(): x", std::nullopt},
        {"(file.cc:12) x", std::nullopt},
        {"file.cc:12): x", std::nullopt},
        {"", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = LogSink::parse_message(c.line);
        // Stops here on a mismatch, since the fields below are read through the optional.
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (!result) continue;
        EXPECT_EQ(result->file, c.expected->file);
        EXPECT_EQ(result->extension, c.expected->extension);
        EXPECT_EQ(result->line, c.expected->line);
        EXPECT_EQ(result->text, c.expected->text);
    }
}

TEST(LogSinkParse, Severities) {
    // Each real severity maps to its own bit, and LS_NONE to -1.
    EXPECT_EQ(LogSink::parse_severity(webrtc::LS_VERBOSE), 1);
    EXPECT_EQ(LogSink::parse_severity(webrtc::LS_INFO), 2);
    EXPECT_EQ(LogSink::parse_severity(webrtc::LS_WARNING), 4);
    EXPECT_EQ(LogSink::parse_severity(webrtc::LS_ERROR), 8);
    EXPECT_EQ(LogSink::parse_severity(webrtc::LS_NONE), -1);
}

// Collects what the logger receives. The last un_ref waits for lines already posted, so a test
// reads the collection after it without waiting for anything else.
class Collector {
public:
    Collector() {
        // The logger holds a pointer to this object and can run on another thread than the test's,
        // hence the lock around the list.
        LogSink::register_logger([this](LogSink::LogMessage m) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(std::move(m));
        });
    }
    // Runs before the members are destroyed, so the logger is unregistered while the mutex and the
    // list still exist.
    ~Collector() { LogSink::register_logger(nullptr); }

    // The messages whose text starts with `prefix`, so lines the kit logs meanwhile don't count.
    std::vector<LogSink::LogMessage> with_prefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<LogSink::LogMessage> out;
        for (const auto& m : messages_) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (m.message.rfind(prefix, 0) == 0) out.push_back(m);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<LogSink::LogMessage> messages_;
};

TEST(LogSink, DeliversParsedLinesWithLevelAndSource) {
    Collector collector;
    LogSink::get_or_create();
    RTC_LOG(LS_INFO) << "t1 library " << 42;
    RTC_LOG_FILE_LINE(webrtc::LS_WARNING, "kit/p2p/port.cc", 1234) << "t1 kit";
    RTC_LOG_FILE_LINE(webrtc::LS_VERBOSE, "napi_binding/module.hpp", 7) << "t1 header";
    RTC_LOG_TAG(LS_ERROR, "TAG") << "t1 tagged";
    // Needed before reading: until this returns, posted lines may not have reached the collector.
    LogSink::un_ref();

    const auto got = collector.with_prefix("t1 ");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].level, 2);
    // Source 2 marks lines from a .cpp file and 1 those from other extensions, such as the .cc
    // line below.
    EXPECT_EQ(got[0].source, 2);
    EXPECT_EQ(got[0].file, "log_sink_test.cpp");
    // Only checked to be set, because the real number moves whenever this file is edited.
    EXPECT_GT(got[0].line, 0u);
    EXPECT_EQ(got[0].message, "t1 library 42");

    EXPECT_EQ(got[1].level, 4);
    EXPECT_EQ(got[1].source, 1);
    // The directories given to the macro are gone; only the file name arrives.
    EXPECT_EQ(got[1].file, "port.cc");
    EXPECT_EQ(got[1].line, 1234u);
    EXPECT_EQ(got[1].message, "t1 kit");

    EXPECT_EQ(got[2].level, 1);
    EXPECT_EQ(got[2].source, 1);  // only "cpp" counts as the library's
    EXPECT_EQ(got[2].file, "module.hpp");

    EXPECT_EQ(got[3].level, 8);
    EXPECT_EQ(got[3].source, 2);
    // The tag is in front of the location, so it does not show up in the text.
    EXPECT_EQ(got[3].message, "t1 tagged");
}

TEST(LogSink, KeepsTheOrderOfEachLoggingThread) {
    Collector collector;
    LogSink::get_or_create();
    constexpr int kLines = 200;
    // Numbers the lines of each thread, so a lost, repeated or reordered one breaks the comparison
    // at its index.
    auto produce = [](const char* name) {
        for (int i = 0; i < kLines; ++i) RTC_LOG(LS_INFO) << "t2 " << name << ' ' << i;
    };
    std::thread a(produce, "a");
    std::thread b(produce, "b");
    // Both threads must finish before the sink is released, or their last lines could find no
    // sink.
    a.join();
    b.join();
    LogSink::un_ref();

    // Each thread is checked by itself; how the lines of the two interleave is left open.
    for (const char* name : {"a", "b"}) {
        const auto got = collector.with_prefix(std::string("t2 ") + name + " ");
        ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ(got[i].message, "t2 " + std::string(name) + " " + std::to_string(i));
        }
    }
}

TEST(LogSink, LoggerOutlivesTheSink) {
    Collector collector;
    LogSink::get_or_create();
    // Takes a second reference, so the first un_ref below leaves the sink working and only the
    // second one ends it.
    LogSink::get_or_create();
    RTC_LOG(LS_INFO) << "t3 first";
    LogSink::un_ref();
    RTC_LOG(LS_INFO) << "t3 still held";
    LogSink::un_ref();
    RTC_LOG(LS_INFO) << "t3 no sink";  // nobody receives kit lines now
    // The collector was registered before the first sink and never again, yet it also receives the
    // lines of this new one.
    LogSink::get_or_create();
    RTC_LOG(LS_INFO) << "t3 new sink";
    LogSink::un_ref();

    const auto got = collector.with_prefix("t3 ");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, "t3 first");
    EXPECT_EQ(got[1].message, "t3 still held");
    EXPECT_EQ(got[2].message, "t3 new sink");
}

TEST(LogSink, ThrowingLoggerDoesNotStopLogging) {
    std::mutex mutex;
    std::vector<std::string> seen;
    // Throws on every line: its own error report must not come back to it in a loop.
    LogSink::register_logger([&](LogSink::LogMessage m) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Recorded before the throw, so the list shows that the second line still arrived
            // after the first had failed.
            seen.push_back(m.message);
        }
        throw std::runtime_error("logger failed");
    });
    LogSink::get_or_create();
    RTC_LOG(LS_INFO) << "t4 one";
    RTC_LOG(LS_INFO) << "t4 two";
    LogSink::un_ref();
    // The logger refers to locals of this test and must be gone before they are. With the sink
    // drained as well, the list can be read below without the lock.
    LogSink::register_logger(nullptr);

    std::vector<std::string> mine;
    for (const auto& s : seen) {
        if (s.rfind("t4 ", 0) == 0) mine.push_back(s);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"t4 one", "t4 two"}));
    // Covers every line seen, not just the t4 ones, because the error report carries no such
    // prefix.
    for (const auto& s : seen) EXPECT_EQ(s.find("logger failed"), std::string::npos) << s;
}

TEST(LogSink, NoLoggerDropsLines) {
    LogSink::get_or_create();
    RTC_LOG(LS_INFO) << "t5 dropped";
    // Registered after the sink was created: later lines arrive, but the one logged before is not
    // kept for it.
    Collector collector;
    RTC_LOG(LS_INFO) << "t5 kept";
    LogSink::un_ref();
    const auto got = collector.with_prefix("t5 ");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "t5 kept");
}

}  // namespace
}  // namespace sonorix::utils

// A log sink for tests: registered for its lifetime, it keeps every line it receives with its
// severity and tag, so a test can assert the exact texts a component logs.
//
//   LogCapture capture(LS_INFO);
//   DoSomething();
//   EXPECT_EQ(capture.lines()[0].text, "(thing.cc:42): did something\n");
#ifndef KIT_BASE_TESTING_LOG_CAPTURE_H_
#define KIT_BASE_TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "kit/base/logging.h"

namespace webrtc {

class LogCapture : public LogSink {
public:
    struct Line {
        std::string text;
        LoggingSeverity severity;
        std::string tag;
    };

    explicit LogCapture(LoggingSeverity min_severity = LS_VERBOSE) {
        LogMessage::AddLogToStream(this, min_severity);
    }
    ~LogCapture() override { LogMessage::RemoveLogToStream(this); }

    void OnLogMessage(const std::string& message, LoggingSeverity severity,
                      const char* tag) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({message, severity, tag});
    }
    void OnLogMessage(const std::string& message, LoggingSeverity severity) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({message, severity, ""});
    }
    void OnLogMessage(const std::string& message) override {
        OnLogMessage(message, LS_NONE);
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace webrtc

#endif  // KIT_BASE_TESTING_LOG_CAPTURE_H_

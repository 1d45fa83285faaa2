// Kit logging. Every line is formatted as "(file.ext:LINE): text" with the bare source file name
// (extension kept, no directories, no time stamp) and handed, with its severity, to every
// registered LogSink whose minimum severity it reaches.
//
//   RTC_LOG(LS_INFO) << "bound to port " << port;
//   // a sink registered with LogMessage::AddLogToStream(&sink, LS_INFO) receives
//   // "(udp_port.cc:42): bound to port 5000\n" through OnLogMessage(line, LS_INFO)
//
// Delivery is synchronous on the logging thread, under the sink-list lock, so
// RemoveLogToStream returns only once no delivery to that sink is in flight. A line logged from
// inside OnLogMessage is not delivered to the sinks (that would re-enter them).
#ifndef KIT_BASE_LOGGING_H_
#define KIT_BASE_LOGGING_H_

#include <sstream>
#include <string>
#include <string_view>

namespace webrtc {

enum LoggingSeverity {
    LS_VERBOSE,
    LS_INFO,
    LS_WARNING,
    LS_ERROR,
    LS_NONE,
};

// A destination for log lines. The kit calls the (message, severity) overload, or the tagged
// one for RTC_LOG_TAG; by default they fall through to the one-argument form.
class LogSink {
public:
    LogSink() = default;
    virtual ~LogSink() = default;
    virtual void OnLogMessage(const std::string& message, LoggingSeverity severity,
                              const char* tag);
    virtual void OnLogMessage(const std::string& message, LoggingSeverity severity);
    virtual void OnLogMessage(const std::string& message) = 0;
};

// One log line under construction; the destructor formats and delivers it.
class LogMessage {
public:
    LogMessage(const char* file, int line, LoggingSeverity severity, const char* tag = nullptr);
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    std::ostream& stream() { return stream_; }

    // Registers `sink` for every line of at least `min_severity`; registering a sink again
    // replaces its minimum.
    static void AddLogToStream(LogSink* sink, LoggingSeverity min_severity);
    static void RemoveLogToStream(LogSink* sink);
    // The lowest minimum severity among the registered sinks (LS_NONE without sinks).
    static LoggingSeverity GetLogToStream(LogSink* sink = nullptr);

    // Lines of at least this severity also go to stderr (when stderr output is on).
    static void LogToDebug(LoggingSeverity min_severity);
    static LoggingSeverity GetLogToDebug();
    static void SetLogToStderr(bool log_to_stderr);

    // False when no destination takes lines of this severity, so RTC_LOG skips building them.
    static bool IsNoop(LoggingSeverity severity);

    // The file name without its directories: "kit/base/thread.cc" -> "thread.cc".
    static std::string_view StripPath(std::string_view file);

private:
    LoggingSeverity severity_;
    const char* tag_;
    std::ostringstream stream_;
};

namespace logging_internal {
// Makes `cond ? (void)0 : Voidify() & stream` well-formed.
struct LogVoidify {
    void operator&(std::ostream&) {}
};
}  // namespace logging_internal

}  // namespace webrtc

#define RTC_LOG_FILE_LINE(severity, file, line)                           \
    ::webrtc::LogMessage::IsNoop(severity)                                \
        ? (void)0                                                         \
        : ::webrtc::logging_internal::LogVoidify() &                      \
              ::webrtc::LogMessage(file, line, severity).stream()

// RTC_LOG(LS_INFO) << ...;
#define RTC_LOG(sev) RTC_LOG_FILE_LINE(::webrtc::sev, __FILE__, __LINE__)
// Severity given as a value: RTC_LOG_V(severity) << ...;
#define RTC_LOG_V(severity) RTC_LOG_FILE_LINE(severity, __FILE__, __LINE__)
// Delivered through the tagged OnLogMessage overload: RTC_LOG_TAG(LS_INFO, "tag") << ...;
#define RTC_LOG_TAG(sev, tag)                                                       \
    ::webrtc::LogMessage::IsNoop(::webrtc::sev)                                     \
        ? (void)0                                                                   \
        : ::webrtc::logging_internal::LogVoidify() &                                \
              ::webrtc::LogMessage(__FILE__, __LINE__, ::webrtc::sev, tag).stream()

#endif  // KIT_BASE_LOGGING_H_

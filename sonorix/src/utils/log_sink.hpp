// The process-wide receiver of every kit log line. It parses each line into a LogMessage on its
// own "LogSink" thread and hands it to the one registered logger (the script console bridge).
//
//   LogSink::register_logger([](LogSink::LogMessage m) { print(m.file, m.line, m.message); });
//   LogSink::get_or_create();   // each core object holds one reference while it lives
//   RTC_LOG(LS_INFO) << "hi";   // the logger sees {INFO, source LIBRARY, "x.cpp", 12, "hi"}
//   LogSink::un_ref();
//
// The registered logger outlives the sink: when the last core object goes and a later one makes
// a new sink, its lines still reach the logger registered before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/base/logging.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace sonorix::utils {

// Severity of a parsed line; the script enumeration LogLevel uses the same numbers.
enum class LogLevel : int32_t {
    UNKNOWN = -1,  // a kit line without a known severity
    DEBUG = 1,
    INFO = 2,
    WARNING = 4,
    ERROR = 8,
};

// Whose code logged a line, told by the logged file's extension.
enum class LogSource : int32_t {
    KIT = 1,
    LIBRARY = 2,  // the extension is exactly "cpp"
};

class LogSink : public webrtc::LogSink, public webrtc::RefCountInterface {
public:
    struct LogMessage {
        int32_t level = 0;   // a LogLevel value
        int32_t source = 0;  // a LogSource value
        std::string file;    // with its extension
        uint32_t line = 0;
        std::string message;
    };

    using Logger = std::function<void(LogMessage)>;

    // One reference per core object; the first creates the sink, the last destroys it.
    static void get_or_create();
    static void un_ref();
    // As the process exits: the sink leaves the kit's log streams and its thread stops; lines not
    // yet handed to the logger, and lines logged later, are dropped.
    static void stop_at_exit();

    // Replaces the logger (an empty function removes it). Lines that arrive while no logger is
    // set are dropped before they are copied.
    static void register_logger(Logger logger);

    // A line "(file.ext:LINE): text" taken apart; nullopt for anything else.
    struct ParsedLine {
        std::string file;
        std::string extension;
        uint32_t line = 0;
        std::string text;
    };
    static std::optional<ParsedLine> parse_message(std::string_view line);
    static int32_t parse_severity(webrtc::LoggingSeverity severity);

    void OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity,
                      const char* tag) override;
    void OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) override;
    void OnLogMessage(const std::string& message) override;

protected:
    LogSink();
    ~LogSink() override;

private:
    // Leaves the kit's list of log streams and lets the lines already posted reach the logger.
    // Runs before the last reference goes: the kit calls this object's virtual functions while
    // it is listed, which must not overlap its destruction.
    void detach();
    void register_log_message(const std::string& message, webrtc::LoggingSeverity severity) const;
    static void deliver(const std::string& line, webrtc::LoggingSeverity severity);

    std::unique_ptr<wrtc::utils::SafeThread> thread;
};

}  // namespace sonorix::utils

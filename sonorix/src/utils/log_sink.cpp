#include "utils/log_sink.hpp"

#include <atomic>
#include <charconv>
#include <utility>

#include "kit/base/thread.h"

namespace sonorix::utils {
namespace {

// Process-wide state. Never destroyed: threads may still log while the process exits.
struct SinkState {
    std::mutex mutex;  // guards instance and references
    webrtc::scoped_refptr<LogSink> instance;
    int references = 0;

    std::mutex logger_mutex;  // keeps has_logger in step with the slot
    std::atomic<bool> has_logger{false};
    wrtc::utils::synchronized_callback<void(LogSink::LogMessage)> on_log_message;
};

SinkState& state() {
    static SinkState* const s = new SinkState();
    return *s;
}

// Set on the sink's thread while the logger runs: a line the logger itself logs (its own
// failure, say) is not fed back to it, which could otherwise go round for ever.
thread_local bool t_in_logger = false;

constexpr std::string_view kLibraryExtension = "cpp";
constexpr char kThreadName[] = "LogSink";

}  // namespace

LogSink::LogSink() : thread(wrtc::utils::SafeThread::Create()) {
    thread->SetName(kThreadName);
    thread->Start();
    webrtc::LogMessage::LogToDebug(webrtc::LS_INFO);
    webrtc::LogMessage::SetLogToStderr(false);
    webrtc::LogMessage::AddLogToStream(this, webrtc::LS_VERBOSE);
}

LogSink::~LogSink() { thread.reset(); }

void LogSink::detach() {
    webrtc::LogMessage::RemoveLogToStream(this);
    // Lines already posted still reach the logger; a kit thread may not be allowed to block on
    // this one, so only other threads wait for them.
    if (webrtc::Thread::Current() == nullptr) thread->BlockingCall([] {});
}

void LogSink::get_or_create() {
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.references++ == 0) s.instance = webrtc::make_ref_counted<LogSink>();
}

void LogSink::un_ref() {
    webrtc::scoped_refptr<LogSink> last;
    {
        SinkState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.references == 0) return;
        if (--s.references == 0) last = std::move(s.instance);
    }
    // Outside the lock: the sink waits for its thread, whose logger may log.
    if (last) last->detach();
}

void LogSink::stop_at_exit() {
    webrtc::scoped_refptr<LogSink> sink;
    {
        SinkState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The references stay counted: core objects that outlive the exit release theirs into
        // an empty slot.
        sink = std::move(s.instance);
    }
    if (!sink) return;
    webrtc::LogMessage::RemoveLogToStream(sink.get());
    sink->thread->Stop();
}

void LogSink::register_logger(Logger logger) {
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.logger_mutex);
    const bool set = static_cast<bool>(logger);
    s.on_log_message = std::move(logger);
    s.has_logger.store(set, std::memory_order_release);
}

void LogSink::OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity,
                           const char* tag) {
    OnLogMessage(std::string(tag) + ": " + message, severity);
}

void LogSink::OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) {
    register_log_message(message, severity);
}

void LogSink::OnLogMessage(const std::string& message) {
    register_log_message(message, webrtc::LS_NONE);
}

void LogSink::register_log_message(const std::string& message,
                                   webrtc::LoggingSeverity severity) const {
    if (t_in_logger || !state().has_logger.load(std::memory_order_acquire)) return;
    thread->PostTask([line = message, severity] { deliver(line, severity); });
}

void LogSink::deliver(const std::string& line, webrtc::LoggingSeverity severity) {
    std::optional<ParsedLine> parsed = parse_message(line);
    if (!parsed) return;
    LogMessage message;
    message.level = parse_severity(severity);
    message.source = static_cast<int32_t>(
        parsed->extension == kLibraryExtension ? LogSource::LIBRARY : LogSource::KIT);
    message.file = std::move(parsed->file);
    message.line = parsed->line;
    message.message = std::move(parsed->text);
    t_in_logger = true;
    state().on_log_message(std::move(message));
    t_in_logger = false;
}

std::optional<LogSink::ParsedLine> LogSink::parse_message(std::string_view line) {
    const size_t open = line.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = line.find("):", open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = line.substr(open + 1, close - open - 1);
    if (inside.empty()) return std::nullopt;
    const size_t colon = inside.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const size_t dot = inside.rfind('.', colon);
    if (dot == std::string_view::npos) return std::nullopt;

    const std::string_view number = inside.substr(colon + 1);
    if (number.empty()) return std::nullopt;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint32_t line_number = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), line_number);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;

    std::string_view text = line.substr(close + 2);
    if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    const size_t newline = text.find('\n');
    if (newline != std::string_view::npos) text = text.substr(0, newline);

    ParsedLine parsed;
    parsed.file = std::string(inside.substr(0, colon));
    parsed.extension = std::string(inside.substr(dot + 1, colon - dot - 1));
    parsed.line = line_number;
    parsed.text = std::string(text);
    return parsed;
}

int32_t LogSink::parse_severity(webrtc::LoggingSeverity severity) {
    switch (severity) {
        case webrtc::LS_VERBOSE:
            return static_cast<int32_t>(LogLevel::DEBUG);
        case webrtc::LS_INFO:
            return static_cast<int32_t>(LogLevel::INFO);
        case webrtc::LS_WARNING:
            return static_cast<int32_t>(LogLevel::WARNING);
        case webrtc::LS_ERROR:
            return static_cast<int32_t>(LogLevel::ERROR);
        default:
            return static_cast<int32_t>(LogLevel::UNKNOWN);
    }
}

}  // namespace sonorix::utils

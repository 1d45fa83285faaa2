/*
 * Builds each log line in a LogMessage and delivers it from the destructor, first to stderr and
 * then to the registered sinks. The sink list is guarded by a mutex, while the thresholds are
 * atomics, so IsNoop can turn a line down without locking. Whatever changes the list must also
 * refresh the cached minimum, or lines would be dropped or built for nobody.
 */
#include "kit/base/logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace webrtc {
namespace {

#ifdef NDEBUG
// With LS_NONE as the threshold, no ordinary line reaches stderr until LogToDebug lowers it.
constexpr LoggingSeverity kDefaultDebugSeverity = LS_NONE;
#else
constexpr LoggingSeverity kDefaultDebugSeverity = LS_INFO;
#endif

struct SinkList {
    std::mutex mutex;
    std::vector<std::pair<LogSink*, LoggingSeverity>> sinks;
};

SinkList& Sinks() {
    static SinkList* const list = new SinkList();  // never destroyed: threads log at exit
    return *list;
}

// The lowest severity any sink takes; read without the lock on every RTC_LOG.
std::atomic<int> g_min_sink_severity{LS_NONE};
std::atomic<int> g_debug_severity{kDefaultDebugSeverity};
std::atomic<bool> g_log_to_stderr{true};

// Set while this thread delivers to the sinks, so a sink that logs cannot deadlock.
thread_local bool t_delivering = false;

// Call with the list's mutex held. Sinks at LS_WARNING and LS_INFO give LS_INFO; an empty list
// gives LS_NONE, which turns ordinary lines away.
void UpdateMinSeverity(const SinkList& list) {
    int min = LS_NONE;
    for (const auto& entry : list.sinks) min = std::min(min, static_cast<int>(entry.second));
    g_min_sink_severity.store(min, std::memory_order_relaxed);
}

}  // namespace

void LogSink::OnLogMessage(const std::string& message, LoggingSeverity severity,
                           const char* tag) {
    // The tag goes in front of the finished line, giving "tag: (file.cc:42): text".
    OnLogMessage(std::string(tag) + ": " + message, severity);
}

void LogSink::OnLogMessage(const std::string& message, LoggingSeverity /*severity*/) {
    OnLogMessage(message);
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity severity, const char* tag)
    : severity_(severity), tag_(tag) {
    stream_ << '(' << StripPath(file) << ':' << line << "): ";
}

LogMessage::~LogMessage() {
    stream_ << '\n';
    const std::string text = stream_.str();
    if (g_log_to_stderr.load(std::memory_order_relaxed) &&
        severity_ >= g_debug_severity.load(std::memory_order_relaxed)) {
        std::fputs(text.c_str(), stderr);
    }
    // The thread-local flag has to be tested before locking, since this thread already holds the
    // non-recursive mutex while it delivers. A line logged by a sink has still gone to stderr
    // above.
    if (t_delivering || severity_ < g_min_sink_severity.load(std::memory_order_relaxed)) return;
    SinkList& list = Sinks();
    std::lock_guard<std::mutex> lock(list.mutex);
    t_delivering = true;
    for (const auto& [sink, min_severity] : list.sinks) {
        // The cached minimum is only the lowest of all sinks, so each sink's own threshold is
        // checked here.
        if (severity_ < min_severity) continue;
        if (tag_ != nullptr) {
            sink->OnLogMessage(text, severity_, tag_);
        } else {
            sink->OnLogMessage(text, severity_);
        }
    }
    t_delivering = false;
}

void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_severity) {
    SinkList& list = Sinks();
    std::lock_guard<std::mutex> lock(list.mutex);
    auto it = std::find_if(list.sinks.begin(), list.sinks.end(),
                           [sink](const auto& entry) { return entry.first == sink; });
    if (it != list.sinks.end()) {
        it->second = min_severity;
    } else {
        list.sinks.emplace_back(sink, min_severity);
    }
    UpdateMinSeverity(list);
}

void LogMessage::RemoveLogToStream(LogSink* sink) {
    SinkList& list = Sinks();
    // Delivery holds this mutex, so locking waits for one running on another thread. A sink must
    // not call this from its own OnLogMessage, where the same thread would lock twice.
    std::lock_guard<std::mutex> lock(list.mutex);
    std::erase_if(list.sinks, [sink](const auto& entry) { return entry.first == sink; });
    UpdateMinSeverity(list);
}

LoggingSeverity LogMessage::GetLogToStream(LogSink* sink) {
    SinkList& list = Sinks();
    std::lock_guard<std::mutex> lock(list.mutex);
    int min = LS_NONE;
    for (const auto& entry : list.sinks) {
        // A null sink matches every entry; a sink that is not registered matches none and yields
        // LS_NONE.
        if (sink == nullptr || entry.first == sink) min = std::min(min, static_cast<int>(entry.second));
    }
    return static_cast<LoggingSeverity>(min);
}

void LogMessage::LogToDebug(LoggingSeverity min_severity) {
    g_debug_severity.store(min_severity, std::memory_order_relaxed);
}

LoggingSeverity LogMessage::GetLogToDebug() {
    return static_cast<LoggingSeverity>(g_debug_severity.load(std::memory_order_relaxed));
}

void LogMessage::SetLogToStderr(bool log_to_stderr) {
    g_log_to_stderr.store(log_to_stderr, std::memory_order_relaxed);
}

bool LogMessage::IsNoop(LoggingSeverity severity) {
    // Needed because a threshold of LS_NONE would otherwise let a line of severity LS_NONE through
    // the >= test below.
    if (severity >= LS_NONE) return true;
    const bool to_stderr = g_log_to_stderr.load(std::memory_order_relaxed) &&
                           severity >= g_debug_severity.load(std::memory_order_relaxed);
    return !to_stderr && severity < g_min_sink_severity.load(std::memory_order_relaxed);
}

std::string_view LogMessage::StripPath(std::string_view file) {
    // Accepts both separators. The result points into the argument, so it lives only as long as
    // that text.
    const size_t slash = file.find_last_of("/\\");
    return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace webrtc

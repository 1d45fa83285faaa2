/*
 * Builds the text of one console line and picks the console method for its level.
 */
#include "log_format.hpp"

namespace sonorix::support {

std::string format_log_line(const utils::LogSink::LogMessage& message) {
    // Any source number other than LIBRARY gets the webrtc tag.
    const char* tag =
        message.source == static_cast<int32_t>(utils::LogSource::LIBRARY) ? "sonorix" : "webrtc";
    std::string text;
    // "[sonorix] ", ":" and " " take 12 of the 24 extra characters, which leaves 12 for the line
    // number.
    text.reserve(message.file.size() + message.message.size() + 24);
    text.append("[").append(tag).append("] ").append(message.file).append(":");
    text.append(std::to_string(message.line)).append(" ").append(message.message);
    return text;
}

const char* console_method(int32_t level) {
    switch (static_cast<utils::LogLevel>(level)) {
        case utils::LogLevel::INFO:
            return "info";
        case utils::LogLevel::WARNING:
            return "warn";
        case utils::LogLevel::ERROR:
            return "error";
        default:
            return "debug";
    }
}

}  // namespace sonorix::support

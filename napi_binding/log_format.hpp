// How a library or kit log line looks on the script console, and which console method prints it.
//   {source LIBRARY, "calls.cpp", 89, "Connecting..."} -> "[sonorix] calls.cpp:89 Connecting..."
#pragma once

#include <cstdint>
#include <string>

#include "utils/log_sink.hpp"

namespace sonorix::support {

std::string format_log_line(const utils::LogSink::LogMessage& message);

// "info", "warn" or "error" for those levels, "debug" for every other.
const char* console_method(int32_t level);

}  // namespace sonorix::support

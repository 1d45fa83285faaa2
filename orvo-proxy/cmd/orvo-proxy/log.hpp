#pragma once

#include <string>

namespace orvo {

// One line on standard error: local date and time, a blank, the message, a line feed; written
// with a single write so lines from different places never interleave.
void logLine(const std::string& message);
// Writes the line and ends the process at once with the given status.
[[noreturn]] void fatal(const std::string& message, int status = 1);

}  // namespace orvo

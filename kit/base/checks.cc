/*
 * Builds the report for a failed check: the constructor writes the location and condition, the
 * caller streams more text, and the destructor, run as the full expression ends, prints everything
 * and aborts.
 */
#include "kit/base/checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace webrtc {
namespace checks_internal {

FatalMessage::FatalMessage(const char* file, int line, const char* condition) {
    stream_ << "\n\n#\n# Fatal error in: " << file << ", line " << line << "\n# ";
    if (condition != nullptr) {
        stream_ << "Check failed: " << condition << "\n# ";
    }
}

FatalMessage::~FatalMessage() {
    const std::string text = stream_.str();
    std::fputs(text.c_str(), stderr);
    std::fputs("\n#\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace checks_internal
}  // namespace webrtc

/*
 * Writes time-stamped lines to standard error straight through the system call, and can end the
 * process after a last one.
 */
#include "log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orvo {

void logLine(const std::string& message) {
    static std::mutex mu;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += message;
    line += '\n';
    // Held over the whole loop, so a line that takes several partial writes still comes out
    // unbroken among threads.
    std::lock_guard lock(mu);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void fatal(const std::string& message, int status) {
    logLine(message);
    std::_Exit(status);
}

}  // namespace orvo

/*
 * Starts, names and joins OS threads. SpawnJoinable wraps the function so that the new thread sets
 * its own name and priority before running it, and Finalize is the single place that joins, used
 * by the destructor and by move assignment.
 */
#include "kit/base/platform_thread.h"

#include <pthread.h>
#include <sched.h>

#include <utility>

#include "kit/base/checks.h"

namespace webrtc {
namespace {

// Cuts `name` to at most kMaxThreadNameLength bytes without splitting a UTF-8 sequence.
std::string FitThreadName(std::string_view name) {
    if (name.size() <= kMaxThreadNameLength) return std::string(name);
    // name[end] is the first byte cut off; while it is a UTF-8 continuation byte the cut moves
    // back. With 14 ASCII bytes and a two-byte character, byte 15 is a continuation, so 14 bytes
    // remain.
    size_t end = kMaxThreadNameLength;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

void ApplyPriority(ThreadPriority priority) {
    if (priority != ThreadPriority::kRealtime) return;
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // Needs CAP_SYS_NICE or an rtprio limit; without them the thread keeps its priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

std::string SetCurrentThreadName(std::string_view name) {
    std::string fitted = FitThreadName(name);
    pthread_setname_np(pthread_self(), fitted.c_str());
    return fitted;
}

std::string GetCurrentThreadName() {
    char buffer[kMaxThreadNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) return {};
    return buffer;
}

PlatformThread& PlatformThread::operator=(PlatformThread&& other) noexcept {
    // Assigning over a joinable std::thread terminates the process, so the old thread is joined
    // first, which may block.
    Finalize();
    thread_ = std::move(other.thread_);
    return *this;
}

PlatformThread::~PlatformThread() { Finalize(); }

PlatformThread PlatformThread::SpawnJoinable(std::function<void()> fn, std::string_view name,
                                             ThreadAttributes attributes) {
    RTC_CHECK(fn) << "a thread needs a function to run";
    PlatformThread result;
    result.thread_ = std::thread(
        [fn = std::move(fn), name = std::string(name), priority = attributes.priority] {
            SetCurrentThreadName(name);
            ApplyPriority(priority);
            fn();
        });
    return result;
}

void PlatformThread::Finalize() {
    // Makes a second call, or one on an empty object, do nothing.
    if (!thread_.joinable()) return;
    RTC_CHECK(thread_.get_id() != std::this_thread::get_id())
        << "a thread cannot join itself";
    thread_.join();
}

}  // namespace webrtc

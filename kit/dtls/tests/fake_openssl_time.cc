/*
 * Replaces gettimeofday() with a counter of microseconds that stands still until a test sets or
 * advances it.
 */
#include "kit/dtls/tests/fake_openssl_time.h"

#include <sys/time.h>

#include <atomic>

namespace {
std::atomic<int64_t> g_now_us{1'700'000'000'000'000};
}  // namespace

namespace webrtc::testing {

void SetOpenSslFakeTimeUs(int64_t now_us) { g_now_us = now_us; }
void AdvanceOpenSslFakeTimeMs(int64_t ms) { g_now_us += ms * 1000; }

}  // namespace webrtc::testing

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    const int64_t now = g_now_us.load();
    // Splits the count into whole seconds and the rest: 2'500'000 gives 2 s and 500'000 us.
    tv->tv_sec = static_cast<time_t>(now / 1'000'000);
    tv->tv_usec = static_cast<suseconds_t>(now % 1'000'000);
    return 0;
}

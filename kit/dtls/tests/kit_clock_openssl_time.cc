// OpenSSL times DTLS retransmissions with gettimeofday(). Test binaries that link this file make
// it follow the kit clock, so that a ScopedFakeClock drives retransmissions as it drives tasks.
#include <sys/time.h>

#include "kit/base/time_utils.h"

namespace {
// Far from zero: OpenSSL reads a zero time as "no timer".
constexpr int64_t kEpochOffsetUs = 1'700'000'000'000'000;
}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    const int64_t now = kEpochOffsetUs + webrtc::TimeMicros();
    tv->tv_sec = static_cast<time_t>(now / 1'000'000);
    tv->tv_usec = static_cast<suseconds_t>(now % 1'000'000);
    return 0;
}

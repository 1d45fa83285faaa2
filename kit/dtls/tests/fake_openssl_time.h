#pragma once

#include <cstdint>

namespace webrtc::testing {

// OpenSSL times DTLS retransmissions with gettimeofday(). Test binaries that link
// fake_openssl_time.cc replace that function, so that retransmissions follow a clock the test
// advances instead of the wall clock.
void SetOpenSslFakeTimeUs(int64_t now_us);
void AdvanceOpenSslFakeTimeMs(int64_t ms);

}  // namespace webrtc::testing

// Loopback time from making two native connections (certificate, credentials, ICE, DTLS,
// DTLS-SRTP, the Call) to both being connected (ICE connected and DTLS-SRTP writable), as a
// private call's two ends would be, with host candidates only. Real clock. Prints the median of
// several runs in milliseconds; run.sh sets it against two @roamhq/wrtc peer connections.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>
#include <algorithm>

#include "wrtc/tests/native/loopback_connection.hpp"

namespace {

using wrtc::interfaces::testing::LoopbackConnection;

constexpr int kRuns = 7;
constexpr std::chrono::seconds kLimit(20);

double one_run() {
    const auto start = std::chrono::steady_clock::now();
    auto a = std::make_shared<LoopbackConnection>(true, false);
    auto b = std::make_shared<LoopbackConnection>(false, false);
    a->open();
    b->open();
    wrtc::interfaces::testing::connect_pair(a, b);
    const bool connected = a->wait_connected(true, kLimit) && b->wait_connected(true, kLimit);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    a->close();
    b->close();
    return connected ? ms : -1;
}

}  // namespace

int main() {
    // The process factory (threads, media engine) is made once per process, for wrtc too.
    one_run();
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
        const double ms = one_run();
        if (ms < 0) {
            std::fprintf(stderr, "the connections did not connect\n");
            return 1;
        }
        runs.push_back(ms);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("%.2f\n", runs[runs.size() / 2]);
    return 0;
}

// Loopback time from the start of ICE to the data channel "data" being open on both sides, for
// two kit stacks (ICE, DTLS, SCTP) in one process with the real clock. Prints the median of
// several runs in milliseconds; datachannel_open.sh sets it against @roamhq/wrtc.
#include <cstdio>
#include <memory>

#include "bench/dtls/loopback_dtls_pair.h"
#include "kit/base/field_trials.h"
#include "kit/sctp/tests/test_data_channel_endpoint.h"

namespace {

using namespace webrtc;

constexpr int kRuns = 7;

double OneRun(Thread* thread) {
    const Environment env = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<bench::LoopbackDtlsPair> pair;
    std::unique_ptr<testing::DataChannelEndpoint> a, b;
    const auto start = std::chrono::steady_clock::now();
    thread->BlockingCall([&] {
        pair = std::make_unique<bench::LoopbackDtlsPair>(thread, env, CryptoOptions());
        a = std::make_unique<testing::DataChannelEndpoint>(env, pair->a.dtls.get(), true, thread);
        b = std::make_unique<testing::DataChannelEndpoint>(env, pair->b.dtls.get(), false, thread);
        pair->Start();
        a->Start();
        b->Start();
    });
    const double ms = bench::MillisecondsUntil(thread, start, [&] {
        return a->channel()->state() == DataChannelInterface::kOpen &&
               b->channel()->state() == DataChannelInterface::kOpen;
    });
    thread->BlockingCall([&] {
        a.reset();
        b.reset();
        pair->Destroy();
    });
    return ms;
}

}  // namespace

int main() {
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    const double median = bench::MedianMilliseconds(kRuns, [&] { return OneRun(thread.get()); });
    thread->Stop();
    if (median < 0) {
        std::fprintf(stderr, "the data channel did not open\n");
        return 1;
    }
    std::printf("%.2f\n", median);
    return 0;
}

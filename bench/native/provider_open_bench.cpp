// Loopback time from the start of ICE to the data channel "data" being open on both sides, for
// two native transports in one process as a connection builds them: ICE, DTLS, the DTLS-SRTP
// wrapper and the data-channel provider, whose association starts once ICE is connected and
// DTLS-SRTP writable. Real clock. Prints the median of several runs in milliseconds; run.sh sets
// it against @roamhq/wrtc.
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include <cstdio>
#include <memory>

#include "bench/dtls/loopback_dtls_pair.h"
#include "kit/base/field_trials.h"

namespace {

using namespace webrtc;
using wrtc::interfaces::SctpDataChannelProviderInterfaceImpl;
using wrtc::interfaces::WrappedDtlsSrtpTransport;

constexpr int kRuns = 7;

// What a connection keeps on one side's DTLS transport.
struct Native {
    IceTransportInternal* ice = nullptr;
    std::unique_ptr<WrappedDtlsSrtpTransport> srtp;
    std::unique_ptr<SctpDataChannelProviderInterfaceImpl> provider;
    bool open = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    Native(const Environment& env, Thread* thread, bench::LoopbackDtlsPair::Side& side,
           bool opener)
        : ice(side.ice.get()) {
        srtp = std::make_unique<WrappedDtlsSrtpTransport>(true, env.field_trials(),
                                                          [](RtpPacketReceived) {});
        srtp->SetDtlsTransports(side.dtls.get(), nullptr);
        provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(env, side.dtls.get(),
                                                                          opener, thread);
        provider->on_state_changed([this](bool isOpen) { open = isOpen; });
        // The ICE channel outlives this and offers no unsubscription.
        side.ice->SubscribeIceTransportStateChanged(
            [this, alive = alive](IceTransportInternal*) {
                if (*alive) UpdateConnected();
            });
        srtp->SubscribeReadyToSend(this, [this](bool) { UpdateConnected(); });
    }

    ~Native() {
        *alive = false;
        srtp->UnsubscribeReadyToSend(this);
        provider.reset();
        srtp.reset();
    }

    // What a connection does on every ICE and DTLS notice.
    void UpdateConnected() {
        const IceTransportState state = ice->GetIceTransportState();
        provider->update_is_connected(
            (state == IceTransportState::kConnected || state == IceTransportState::kCompleted) &&
            srtp->IsWritable(false));
    }
};

double OneRun(Thread* thread) {
    const Environment env = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<bench::LoopbackDtlsPair> pair;
    std::unique_ptr<Native> a, b;
    const auto start = std::chrono::steady_clock::now();
    thread->BlockingCall([&] {
        CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        pair = std::make_unique<bench::LoopbackDtlsPair>(thread, env, options);
        a = std::make_unique<Native>(env, thread, pair->a, true);
        b = std::make_unique<Native>(env, thread, pair->b, false);
        pair->Start();
    });
    const double ms = bench::MillisecondsUntil(thread, start, [&] { return a->open && b->open; });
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

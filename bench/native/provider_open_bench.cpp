// Loopback time from the start of ICE to the data channel "data" being open on both sides, for
// two native transports in one process as a connection builds them: ICE, DTLS, the DTLS-SRTP
// wrapper and the data-channel provider, whose association starts once ICE is connected and
// DTLS-SRTP writable. Real clock. Prints the median of several runs in milliseconds; run.sh sets
// it against @roamhq/wrtc.
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace {

using namespace webrtc;
using wrtc::interfaces::SctpDataChannelProviderInterfaceImpl;
using wrtc::interfaces::WrappedDtlsSrtpTransport;

constexpr int kRuns = 7;
constexpr auto kLimit = std::chrono::seconds(20);

struct Side {
    std::unique_ptr<BasicPortAllocator> allocator;
    std::unique_ptr<P2PTransportChannel> ice;
    scoped_refptr<RTCCertificate> certificate;
    std::unique_ptr<DtlsTransportInternalImpl> dtls;
    std::unique_ptr<WrappedDtlsSrtpTransport> srtp;
    std::unique_ptr<SctpDataChannelProviderInterfaceImpl> provider;
    IceParameters parameters;
    bool open = false;

    // What a connection does on every ICE and DTLS notice.
    void UpdateConnected() {
        if (!provider) return;
        const IceTransportState state = ice->GetIceTransportState();
        provider->update_is_connected(
            (state == IceTransportState::kConnected || state == IceTransportState::kCompleted) &&
            srtp->IsWritable(false));
    }
};

double OneRun(Thread* thread) {
    const Environment env = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<PhysicalSocketFactory> sockets;
    std::unique_ptr<BasicPacketSocketFactory> packets;
    std::unique_ptr<BasicNetworkManager> networks;
    Side a, b;
    const auto start = std::chrono::steady_clock::now();
    thread->BlockingCall([&] {
        sockets = std::make_unique<PhysicalSocketFactory>(thread->socketserver());
        packets = std::make_unique<BasicPacketSocketFactory>(sockets.get());
        networks = std::make_unique<BasicNetworkManager>();
        for (Side* s : {&a, &b}) {
            s->allocator = std::make_unique<BasicPortAllocator>(env, networks.get(), packets.get());
            s->allocator->set_flags(PORTALLOCATOR_DISABLE_TCP);
            s->allocator->Initialize();
            IceTransportInit init(env);
            init.port_allocator = s->allocator.get();
            s->ice = P2PTransportChannel::Create("transport", 1, std::move(init));
            s->parameters = IceParameters(s == &a ? "aaaa" : "bbbb",
                                          s == &a ? "aaaa-password-0123456789ab"
                                                  : "bbbb-password-0123456789ab",
                                          false);
            s->ice->SetIceParameters(s->parameters);
            s->ice->SetIceRole(s == &a ? ICEROLE_CONTROLLING : ICEROLE_CONTROLLED);
            s->certificate = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
            CryptoOptions options;
            options.srtp.enable_gcm_crypto_suites = true;
            s->dtls = std::make_unique<DtlsTransportInternalImpl>(env, s->ice.get(), options);
            s->dtls->SetLocalCertificate(s->certificate);
            s->srtp = std::make_unique<WrappedDtlsSrtpTransport>(true, env.field_trials(),
                                                                 [](RtpPacketReceived) {});
            s->srtp->SetDtlsTransports(s->dtls.get(), nullptr);
            s->provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
                env, s->dtls.get(), s == &a, thread);
            s->provider->on_state_changed([s](bool open) { s->open = open; });
            s->ice->SubscribeIceTransportStateChanged(
                [s](IceTransportInternal*) { s->UpdateConnected(); });
            s->srtp->SubscribeReadyToSend(s, [s](bool) { s->UpdateConnected(); });
        }
        for (Side* s : {&a, &b}) {
            Side* peer = s == &a ? &b : &a;
            auto fingerprint = SSLFingerprint::CreateFromCertificate(*peer->certificate);
            s->dtls->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                         fingerprint->digest.size(),
                                         s == &a ? SSL_CLIENT : SSL_SERVER);
            s->ice->SetRemoteIceParameters(peer->parameters);
            s->ice->SubscribeCandidateGathered([peer](IceTransportInternal*, const Candidate& c) {
                peer->ice->AddRemoteCandidate(c);
            });
        }
        a.ice->MaybeStartGathering();
        b.ice->MaybeStartGathering();
    });
    double elapsedMs = -1;
    while (std::chrono::steady_clock::now() - start < kLimit) {
        if (thread->BlockingCall([&] { return a.open && b.open; })) {
            elapsedMs = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    thread->BlockingCall([&] {
        for (Side* s : {&a, &b}) {
            s->srtp->UnsubscribeReadyToSend(s);
            s->provider.reset();
            s->srtp.reset();
            s->dtls.reset();
            s->ice.reset();
            s->allocator.reset();
        }
        networks.reset();
        packets.reset();
        sockets.reset();
    });
    return elapsedMs;
}

}  // namespace

int main() {
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
        const double ms = OneRun(thread.get());
        if (ms < 0) {
            std::fprintf(stderr, "run %d: the data channel did not open\n", i);
            return 1;
        }
        runs.push_back(ms);
    }
    thread->Stop();
    std::sort(runs.begin(), runs.end());
    std::printf("%.2f\n", runs[runs.size() / 2]);
    return 0;
}

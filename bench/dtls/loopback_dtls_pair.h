// What the data-channel open benchmarks share: two kit ICE channels on loopback in one process,
// each with a DTLS transport, candidates handed straight across, the real clock, and the median
// of several timed runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kit/base/thread.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace bench {

// Made, started and destroyed on the network thread; whatever sits on the DTLS transports goes
// before Destroy.
class LoopbackDtlsPair {
public:
    // One end's objects, each built on a raw pointer to an earlier one: the allocator feeds the
    // ICE channel, and the ICE channel feeds the DTLS transport. They must therefore be released
    // from dtls back to allocator.
    struct Side {
        std::unique_ptr<webrtc::BasicPortAllocator> allocator;
        std::unique_ptr<webrtc::P2PTransportChannel> ice;
        webrtc::scoped_refptr<webrtc::RTCCertificate> certificate;
        std::unique_ptr<webrtc::DtlsTransportInternalImpl> dtls;
        webrtc::IceParameters parameters;
    };

    LoopbackDtlsPair(webrtc::Thread* thread, const webrtc::Environment& env,
                     const webrtc::CryptoOptions& options) {
        // The packet factory keeps working through this socket factory, which runs on the thread's
        // own socket server, so the thread must have been created with one.
        sockets_ = std::make_unique<webrtc::PhysicalSocketFactory>(thread->socketserver());
        packets_ = std::make_unique<webrtc::BasicPacketSocketFactory>(sockets_.get());
        networks_ = std::make_unique<webrtc::BasicNetworkManager>();
        for (Side* s : {&a, &b}) {
            s->allocator =
                std::make_unique<webrtc::BasicPortAllocator>(env, networks_.get(), packets_.get());
            s->allocator->set_flags(webrtc::PORTALLOCATOR_DISABLE_TCP);
            s->allocator->Initialize();
            webrtc::IceTransportInit init(env);
            init.port_allocator = s->allocator.get();
            s->ice = webrtc::P2PTransportChannel::Create("transport", 1, std::move(init));
            // Fixed credentials are enough when both ends live in one process, but they must
            // differ per side. Each password has 26 characters, above the 22 that ICE demands as a
            // minimum.
            s->parameters = webrtc::IceParameters(s == &a ? "aaaa" : "bbbb",
                                                  s == &a ? "aaaa-password-0123456789ab"
                                                          : "bbbb-password-0123456789ab",
                                                  false);
            s->ice->SetIceParameters(s->parameters);
            // Exactly one end may control, because the controlling end nominates the candidate
            // pair.
            s->ice->SetIceRole(s == &a ? webrtc::ICEROLE_CONTROLLING : webrtc::ICEROLE_CONTROLLED);
            // Made here rather than in Start, since Start needs the certificates of both sides to
            // exist before it can exchange fingerprints.
            s->certificate = webrtc::RTCCertificateGenerator::GenerateCertificate(
                webrtc::KeyParams::ECDSA(), {});
            s->dtls = std::make_unique<webrtc::DtlsTransportInternalImpl>(env, s->ice.get(),
                                                                          options);
            s->dtls->SetLocalCertificate(s->certificate);
        }
    }

    // Fingerprints (a is the DTLS client), ICE parameters and candidates across; gathering.
    void Start() {
        for (Side* s : {&a, &b}) {
            Side* peer = s == &a ? &b : &a;
            // Taken from the peer's certificate, not from the side's own: it is what this side
            // checks the certificate presented in the handshake against.
            auto fingerprint = webrtc::SSLFingerprint::CreateFromCertificate(*peer->certificate);
            // The roles must be opposite, as the client sends the first handshake message and the
            // server waits for it.
            s->dtls->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                         fingerprint->digest.size(),
                                         s == &a ? webrtc::SSL_CLIENT : webrtc::SSL_SERVER);
            s->ice->SetRemoteIceParameters(peer->parameters);
            // Subscribed before gathering starts, so that no early candidate is missed. The
            // callback holds a raw pointer to the peer, a member of this object, so the pair must
            // stay where it is while the channels live.
            s->ice->SubscribeCandidateGathered(
                [peer](webrtc::IceTransportInternal*, const webrtc::Candidate& c) {
                    peer->ice->AddRemoteCandidate(c);
                });
        }
        // Kept out of the loop above: a candidate from a goes straight to b, which must already
        // have its remote ICE parameters and its own subscription by then.
        a.ice->MaybeStartGathering();
        b.ice->MaybeStartGathering();
    }

    // Needed because the default order would be wrong: the shared factories are declared after a
    // and b, so the destructor would free them first, while the sides still point at them. Here
    // both sides go first, top layer down, then the networks, the packet factory and the sockets
    // under it.
    void Destroy() {
        for (Side* s : {&a, &b}) {
            s->dtls.reset();
            s->ice.reset();
            s->allocator.reset();
        }
        networks_.reset();
        packets_.reset();
        sockets_.reset();
    }

    Side a;
    Side b;

private:
    std::unique_ptr<webrtc::PhysicalSocketFactory> sockets_;
    std::unique_ptr<webrtc::BasicPacketSocketFactory> packets_;
    std::unique_ptr<webrtc::BasicNetworkManager> networks_;
};

// Milliseconds from `start` until `done` (read on `thread`) holds; -1 after 20 s.
inline double MillisecondsUntil(webrtc::Thread* thread, std::chrono::steady_clock::time_point start,
                                const std::function<bool()>& done) {
    constexpr auto kLimit = std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() - start < kLimit) {
        // The condition reads state that belongs to the network thread, so it is evaluated there.
        // Call this function from another thread, as sleeping on the network thread would hold up
        // the very work being awaited.
        if (thread->BlockingCall(done)) {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        }
        // The polling step bounds the precision: a result can come out about 0.2 ms late, plus the
        // time of the call to the thread.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

// The median of `runs` runs of `run` (each in milliseconds); -1 when any run failed.
inline double MedianMilliseconds(int runs, const std::function<double()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double ms = run();
        // One failed run voids the whole measurement, and the remaining runs are not started.
        if (ms < 0) return -1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    // With 7 runs this is index 3, the fourth smallest; with an even count it is the upper of the
    // two middle values. At least one run is required, or there is no element to read.
    return times[times.size() / 2];
}

}  // namespace bench

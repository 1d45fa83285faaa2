// Two ICE agents that may only use reflector relays, connecting through the test reflector over
// UDP and TCP, with DTLS on top, and what becomes of them when the reflector misbehaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <wrtc/interfaces/reflector_port.hpp>
#include <wrtc/interfaces/reflector_relay_port_factory.hpp>

#include "kit/base/testing/log_capture.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/tests/ice_endpoint.h"
#include "tests/support/reflector/test_reflector.hpp"

namespace wrtc::interfaces {
namespace {

using sonorix::testing::TestReflector;
using webrtc::IceEndpoint;

// Used as the password of each server on both sides, so the two agents present the same tag to the
// reflector.
constexpr char kPeerTag[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// No host, server-reflexive or TCP candidates: the reflector is the only way.
constexpr uint32_t kRelayOnly = webrtc::PORTALLOCATOR_DISABLE_UDP |
                                webrtc::PORTALLOCATOR_DISABLE_STUN |
                                webrtc::PORTALLOCATOR_DISABLE_TCP;
constexpr int64_t kConnectLimitMs = 10000;

// What the private-call connection does with a peer's reflector candidate: the name stays, the
// listed server's IP becomes its resolved address.
webrtc::Candidate resolveReflector(const webrtc::Candidate& candidate) {
    webrtc::Candidate resolved = candidate;
    if (resolved.address().hostname().ends_with(".reflector")) {
        resolved.address().SetResolvedIP(webrtc::IPAddress(INADDR_LOOPBACK));
    }
    return resolved;
}

// Asks for a writable channel and a writable selected pair. No pair is selected at first, so the
// pointer is tested before it is used.
bool connected(IceEndpoint* e) {
    const webrtc::Connection* selected = e->channel->selected_connection();
    return e->channel->writable() && selected && selected->writable();
}

class ReflectorIceTest : public ::testing::Test {
protected:
    // One reflector port per transport, all to the test reflector.
    IceEndpoint* addEndpoint(const std::string& ufrag, webrtc::IceRole role,
                             std::vector<webrtc::ProtocolType> protos) {
        std::vector<models::RTCServer> servers;
        std::vector<webrtc::RelayServerConfig> configs;
        // Incremented before use, so ids start at 1: UDP and TCP together give servers 1 and 2.
        uint8_t id = 0;
        for (webrtc::ProtocolType proto : protos) {
            // The two lists describe the same servers in the same order: this one goes to the port
            // factory, configs to the endpoint. The last field is true for TCP.
            servers.push_back({++id, "127.0.0.1", reflector.port(), "reflector", kPeerTag, true,
                               proto == webrtc::PROTO_TCP});
            configs.emplace_back("127.0.0.1", reflector.port(), "reflector", kPeerTag, proto);
        }
        // The endpoint gets only a raw pointer to the factory, so the fixture keeps ownership.
        // Growing the vector moves the unique_ptrs, not the factories, and earlier pointers stay
        // valid.
        factories.push_back(std::make_unique<ReflectorRelayPortFactory>(servers, false, 0,
                                                                        harness.socket_factory()));
        IceEndpoint* e = harness.AddEndpoint(ufrag, role, true, kRelayOnly, configs, "", {},
                                             factories.back().get());
        e->candidate_transform = resolveReflector;
        return e;
    }

    void connectAndWait(IceEndpoint* a, IceEndpoint* b) {
        // The harness clock is fake while the reflector's answers take real time. Without pacing,
        // the clock could reach the limit before an answer arrives.
        harness.PaceWithRealTime();
        harness.Connect(a, b);
        ASSERT_GE(
            harness.AdvanceUntil([&] { return connected(a) && connected(b); }, kConnectLimitMs), 0);
    }

    TestReflector reflector;
    webrtc::IceHarness harness;
    std::vector<std::unique_ptr<ReflectorRelayPortFactory>> factories;
};

// The protocol each agent uses towards the reflector. The two may differ, since each agent has its
// own leg to it.
struct Transports {
    const char* name;
    webrtc::ProtocolType a;
    webrtc::ProtocolType b;
};

class ReflectorIceConnectTest : public ReflectorIceTest,
                                public ::testing::WithParamInterface<Transports> {};

TEST_P(ReflectorIceConnectTest, RelayOnlyAgentsConnectThroughTheReflector) {
    IceEndpoint* a = addEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, {GetParam().a});
    IceEndpoint* b = addEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, {GetParam().b});
    connectAndWait(a, b);
    // Channels belong to one thread in WebRTC, so the tests touch them only inside harness.Run or
    // an AdvanceUntil condition.
    harness.Run([&] {
        for (IceEndpoint* e : {a, b}) {
            // One server and no other candidate kinds leave exactly one candidate.
            ASSERT_EQ(e->gathered.size(), 1u);
            const webrtc::Candidate& own = e->gathered[0];
            EXPECT_TRUE(own.is_relay());
            EXPECT_TRUE(own.address().hostname().starts_with("reflector-1-"));
            const webrtc::Connection* selected = e->channel->selected_connection();
            EXPECT_TRUE(selected->local_candidate().is_relay());
            // The name the peer gathered must reach this side unchanged, although resolveReflector
            // has added an IP to the address.
            EXPECT_EQ(selected->remote_candidate().address().hostname(),
                      e->peer->gathered[0].address().hostname());
            // A relay candidate could also come from an ordinary TURN port; the cast shows that
            // the reflector's own port type was used.
            EXPECT_NE(dynamic_cast<const ReflectorPort*>(selected->port()), nullptr);
        }
        // SendPacket returns the number of bytes taken, which says nothing about arrival; the wait
        // below checks that.
        EXPECT_EQ(a->channel->SendPacket("to-b", 4, webrtc::PacketOptions(), 0), 4);
        EXPECT_EQ(b->channel->SendPacket("to-a", 4, webrtc::PacketOptions(), 0), 4);
    });
    ASSERT_GE(
        harness.AdvanceUntil([&] { return !a->received.empty() && !b->received.empty(); }, 2000),
        0);
    harness.Run([&] {
        EXPECT_EQ(a->received.back(), "to-a");
        EXPECT_EQ(b->received.back(), "to-b");
    });
    EXPECT_GT(reflector.stats().relayed, 0u);
    // At least one connection for each agent on TCP: 0 for Udp, 1 for UdpToTcp, 2 for Tcp.
    EXPECT_GE(reflector.stats().tcpConnections, size_t{GetParam().a == webrtc::PROTO_TCP} +
                                                    size_t{GetParam().b == webrtc::PROTO_TCP});
}

// The name becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Reflector, ReflectorIceConnectTest,
                         ::testing::Values(Transports{"Udp", webrtc::PROTO_UDP, webrtc::PROTO_UDP},
                                           Transports{"Tcp", webrtc::PROTO_TCP, webrtc::PROTO_TCP},
                                           Transports{"UdpToTcp", webrtc::PROTO_UDP,
                                                      webrtc::PROTO_TCP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReflectorIceTest, PeersOfOneReflectorAddressStayApartByName) {
    // A UDP and a TCP port to one reflector address: two candidates that share the address and
    // differ in their names, which the other side must keep apart.
    IceEndpoint* a =
        addEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, {webrtc::PROTO_UDP, webrtc::PROTO_TCP});
    IceEndpoint* b =
        addEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, {webrtc::PROTO_UDP, webrtc::PROTO_TCP});
    connectAndWait(a, b);
    // connectAndWait is satisfied by one working pair, so the remaining candidates may still be on
    // their way. Two local ports times two remote candidates make 4 connections on each side;
    // fewer would mean that two candidates were merged.
    ASSERT_GE(harness.AdvanceUntil(
                  [&] {
                      return a->channel->remote_candidates().size() == 2 &&
                             b->channel->remote_candidates().size() == 2 &&
                             a->channel->connections().size() == 4 &&
                             b->channel->connections().size() == 4;
                  },
                  kConnectLimitMs),
              0);
    harness.Run([&] {
        for (IceEndpoint* e : {a, b}) {
            ASSERT_EQ(e->gathered.size(), 2u);
            EXPECT_EQ(e->gathered[0].address().ipaddr(), e->gathered[1].address().ipaddr());
            EXPECT_NE(e->gathered[0].address().hostname(), e->gathered[1].address().hostname());
        }
    });
}

TEST_F(ReflectorIceTest, DtlsHandshakeAndDataOverTheReflector) {
    IceEndpoint* a = addEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, {webrtc::PROTO_UDP});
    IceEndpoint* b = addEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, {webrtc::PROTO_TCP});
    const webrtc::Environment env =
        webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(""));
    // One end of the DTLS session. The ICE endpoint is borrowed, and the DTLS transport runs over
    // its channel, so it must go before that channel does.
    struct Side {
        IceEndpoint* ice;
        webrtc::scoped_refptr<webrtc::RTCCertificate> certificate;
        std::unique_ptr<webrtc::DtlsTransportInternalImpl> dtls;
        std::vector<std::string> received;
    };
    Side sides[2] = {{a, {}, {}, {}}, {b, {}, {}, {}}};
    harness.Run([&] {
        for (Side& s : sides) {
            s.certificate = webrtc::RTCCertificateGenerator::GenerateCertificate(
                webrtc::KeyParams::ECDSA(), {});
            s.dtls = std::make_unique<webrtc::DtlsTransportInternalImpl>(env, s.ice->channel.get(),
                                                                         webrtc::CryptoOptions());
            ASSERT_TRUE(s.dtls->SetLocalCertificate(s.certificate));
            s.dtls->RegisterReceivedPacketCallback(
                &s, [&s](webrtc::PacketTransportInternal*, const webrtc::ReceivedIpPacket& p) {
                    // The callback can also deliver packets that bypassed DTLS; only decrypted
                    // payloads count as received data.
                    if (p.decryption_info() == webrtc::ReceivedIpPacket::kDtlsDecrypted) {
                        s.received.emplace_back(p.payload().begin(), p.payload().end());
                    }
                });
        }
        // A separate loop, because each side needs the fingerprint of the other's certificate and
        // both certificates must exist first.
        for (int i = 0; i < 2; ++i) {
            const auto fingerprint =
                webrtc::SSLFingerprint::CreateFromCertificate(*sides[1 - i].certificate);
            ASSERT_TRUE(sides[i]
                            .dtls
                            ->SetRemoteParameters(fingerprint->algorithm,
                                                  fingerprint->digest.data(),
                                                  fingerprint->digest.size(),
                                                  i == 0 ? webrtc::SSL_CLIENT : webrtc::SSL_SERVER)
                            .ok());
        }
    });
    // ICE connects only after both DTLS transports are set up, so they are in place when their
    // channels become writable.
    connectAndWait(a, b);
    // A writable ICE channel only lets the handshake begin, so its end is awaited separately.
    ASSERT_GE(harness.AdvanceUntil(
                  [&] {
                      return sides[0].dtls->dtls_state() ==
                                 webrtc::DtlsTransportState::kConnected &&
                             sides[1].dtls->dtls_state() == webrtc::DtlsTransportState::kConnected;
                  },
                  kConnectLimitMs),
              0);
    harness.Run([&] {
        // Flags of 0 do not ask for the SRTP bypass, so the data goes out encrypted by DTLS.
        EXPECT_GT(sides[0].dtls->SendPacket("secret-a", 8, webrtc::PacketOptions(), 0), 0);
        EXPECT_GT(sides[1].dtls->SendPacket("secret-b", 8, webrtc::PacketOptions(), 0), 0);
    });
    ASSERT_GE(harness.AdvanceUntil(
                  [&] { return !sides[0].received.empty() && !sides[1].received.empty(); }, 2000),
              0);
    harness.Run([&] {
        EXPECT_EQ(sides[0].received[0], "secret-b");
        EXPECT_EQ(sides[1].received[0], "secret-a");
        // Destroyed inside Run, where the channels they are attached to are used, and not when the
        // array goes out of scope on the test's own thread.
        for (Side& s : sides) s.dtls.reset();
    });
}

TEST_F(ReflectorIceTest, AReflectorThatFallsSilentTakesTheConnectionDown) {
    IceEndpoint* a = addEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, {webrtc::PROTO_UDP});
    IceEndpoint* b = addEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, {webrtc::PROTO_UDP});
    connectAndWait(a, b);
    // Switched only after both sides are connected, so the test sees a working path die and not
    // one that never came up.
    reflector.set_mode(TestReflector::Mode::Silent);
    // Nothing can come back now: the fake clock may run ahead of real time.
    harness.PaceWithRealTime(false);
    // Silence is noticed only when ICE checks go unanswered for long enough, hence a longer limit
    // than for connecting.
    ASSERT_GE(harness.AdvanceUntil(
                  [&] { return !a->channel->writable() && !b->channel->writable(); }, 30000, 100),
              0);
    harness.Run([&] {
        for (IceEndpoint* e : {a, b}) {
            EXPECT_NE(e->channel->GetIceTransportState(), webrtc::IceTransportState::kConnected);
            // A channel that is not writable refuses the packet with -1 instead of queueing it.
            EXPECT_EQ(e->channel->SendPacket("x", 1, webrtc::PacketOptions(), 0), -1);
        }
    });
}

TEST_F(ReflectorIceTest, GarbageFromTheReflectorHarmsNothingAndRelayingRecovers) {
    // Set before the agents start, so they get no usable answer from the beginning. connectAndWait
    // cannot be used here, as it expects a connection.
    reflector.set_mode(TestReflector::Mode::Garbage);
    IceEndpoint* a = addEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, {webrtc::PROTO_UDP});
    IceEndpoint* b = addEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, {webrtc::PROTO_UDP});
    harness.PaceWithRealTime();
    harness.Connect(a, b);
    // Hellos and checks get malformed answers, which are dropped; nothing connects.
    ASSERT_GE(harness.AdvanceUntil([&] { return reflector.stats().garbage >= 8; }, 5000), 0);
    harness.Run([&] {
        EXPECT_FALSE(a->channel->writable());
        EXPECT_TRUE(a->received.empty() && b->received.empty());
    });
    // The same agents go on without a restart, so connecting now depends on their own retries and
    // on the garbage having left no lasting damage.
    reflector.set_mode(TestReflector::Mode::Relay);
    ASSERT_GE(harness.AdvanceUntil([&] { return connected(a) && connected(b); }, kConnectLimitMs),
              0);
}

TEST_F(ReflectorIceTest, AnImpossibleTcpFrameEndsTheConnectionToTheReflector) {
    IceEndpoint* a = addEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, {webrtc::PROTO_TCP});
    IceEndpoint* b = addEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, {webrtc::PROTO_TCP});
    connectAndWait(a, b);
    // Created after connecting, so warnings from the setup cannot satisfy the search below.
    webrtc::LogCapture logs(webrtc::LS_WARNING);
    reflector.set_mode(TestReflector::Mode::Garbage);
    // The closed connection is recognised by its log line, so changing the wording of that message
    // means changing this text as well.
    const auto closed = [&] {
        for (const auto& line : logs.lines()) {
            if (line.text.find(": Connection with server failed with error: ") !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // Pacing is still on, because the bad frame has to travel from the reflector in real time.
    // Only the ICE timeouts that follow may run on the fast clock.
    ASSERT_GE(harness.AdvanceUntil(closed, 5000), 0);
    harness.PaceWithRealTime(false);
    ASSERT_GE(harness.AdvanceUntil(
                  [&] { return !a->channel->writable() || !b->channel->writable(); }, 30000, 100),
              0);
}

}  // namespace
}  // namespace wrtc::interfaces

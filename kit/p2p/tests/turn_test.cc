/*
 * Drives ICE endpoints against a real coturn process and checks what relaying gives them: gathered
 * candidates, a refused login, connected pairs and packet size limits. The fixture starts a server
 * per test; a test then adds endpoints to an IceHarness, lets time pass with AdvanceUntil, and
 * looks at the channels inside Run. Pacing with real time is switched on first, as the server is a
 * separate process that answers in its own time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kit/p2p/tests/ice_endpoint.h"
#include "kit/p2p/turn_port.h"
#include "kit/p2p/tests/turn_server.h"

namespace webrtc {
namespace {

// Only relay candidates: no host UDP or TCP ports, no STUN.
constexpr uint32_t kRelayOnly =
    PORTALLOCATOR_DISABLE_UDP | PORTALLOCATOR_DISABLE_STUN | PORTALLOCATOR_DISABLE_TCP;
constexpr int64_t kLimitMs = 15000;

class TurnTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a server.
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << "coturn did not start; log: " << server_.log_path();
  }
  RelayServerConfig Config(ProtocolType proto, const char* password = TurnServerProcess::kPassword) {
    return RelayServerConfig("127.0.0.1", server_.port(), TurnServerProcess::kUser, password,
                             proto);
  }
  static bool Gathered(IceEndpoint* e) {
    return e->channel->gathering_state() == kIceGatheringComplete;
  }

  // Outlives the harness, which is a local of the test body, so ports torn down there can still
  // send their releasing Refresh to a running server.
  TurnServerProcess server_;
};

TEST_F(TurnTest, GathersRelayCandidatesOverUdpAndTcp) {
  IceHarness h;
  h.PaceWithRealTime();
  IceEndpoint* e = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kRelayOnly,
                                 {Config(PROTO_UDP), Config(PROTO_TCP)});
  h.Run([&] { e->channel->MaybeStartGathering(); });
  ASSERT_GE(h.AdvanceUntil([&] { return Gathered(e); }, kLimitMs), 0);
  h.Run([&] {
    ASSERT_EQ(e->gathered.size(), 2u);
    EXPECT_TRUE(e->candidate_errors.empty());
    for (const Candidate& c : e->gathered) {
      EXPECT_TRUE(c.is_relay());
      EXPECT_EQ(c.protocol(), "udp");
      EXPECT_TRUE(c.address().IsLoopbackIP());
      EXPECT_NE(c.address().port(), server_.port());
      EXPECT_TRUE(c.related_address().IsLoopbackIP());
    }
    // The first configured server ranks higher, and a UDP relay above a TCP one.
    const Candidate& udp = e->gathered[0].relay_protocol() == "udp" ? e->gathered[0] : e->gathered[1];
    // Arrival order is not fixed, so each candidate is picked by its relay protocol. Were both the
    // same, one of the two checks below would fail.
    const Candidate& tcp = e->gathered[0].relay_protocol() == "tcp" ? e->gathered[0] : e->gathered[1];
    EXPECT_EQ(udp.relay_protocol(), "udp");
    EXPECT_EQ(tcp.relay_protocol(), "tcp");
    EXPECT_GT(udp.priority(), tcp.priority());
    EXPECT_EQ(udp.url(), "turn:127.0.0.1:" + std::to_string(server_.port()) + "?transport=udp");
  });
}

TEST_F(TurnTest, WrongPasswordReportsUnauthorized) {
  IceHarness h;
  h.PaceWithRealTime();
  IceEndpoint* e = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kRelayOnly,
                                 {Config(PROTO_UDP, "wrong")});
  h.Run([&] { e->channel->MaybeStartGathering(); });
  ASSERT_GE(h.AdvanceUntil([&] { return Gathered(e); }, kLimitMs), 0);
  h.Run([&] {
    EXPECT_TRUE(e->gathered.empty());
    // The first Allocate goes unsigned and draws a 401 with realm and nonce; the signed one draws
    // another. Attempts stop at three at the latest, and a single error is reported for them all.
    ASSERT_EQ(e->candidate_errors.size(), 1u);
    EXPECT_EQ(e->candidate_errors[0].error_code, 401);
  });
}

// Transport from each endpoint to the server. The two may differ, as the relayed addresses talk
// UDP to each other either way.
struct RelayCase {
  ProtocolType a;
  ProtocolType b;
  bool presume_writable;
};

class TurnConnectTest : public TurnTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(TurnConnectTest, RelayOnlyChannelsConnectThroughTheServer) {
  IceHarness h;
  h.PaceWithRealTime();
  IceConfig config;
  config.presume_writable_when_fully_relayed = GetParam().presume_writable;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, true, kRelayOnly,
                                 {Config(GetParam().a)}, "", config);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, true, kRelayOnly,
                                 {Config(GetParam().b)}, "", config);
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil(
                [&] {
                  // The order counts: selected_connection() is dereferenced only after both sides
                  // report kConnected.
                  return a->channel->GetIceTransportState() == IceTransportState::kConnected &&
                         b->channel->GetIceTransportState() == IceTransportState::kConnected &&
                         a->channel->selected_connection()->writable() &&
                         b->channel->selected_connection()->writable();
                },
                kLimitMs),
            0);
  h.Run([&] {
    for (IceEndpoint* e : {a, b}) {
      const Connection* s = e->channel->selected_connection();
      EXPECT_TRUE(s->local_candidate().is_relay());
      EXPECT_TRUE(s->remote_candidate().is_relay());
      ASSERT_TRUE(e->channel->network_route());
      EXPECT_TRUE(e->channel->network_route()->local.uses_turn);
      // The server accepted the allocation and the channel binding for the peer.
      const auto* port = static_cast<const TurnPort*>(s->port());
      EXPECT_EQ(port->state(), TurnPort::STATE_READY);
      // The port learns the realm from the server's 401, so a match shows that the challenge took
      // place.
      EXPECT_EQ(port->realm(), TurnServerProcess::kRealm);
      // Zero until a ChannelBind has succeeded.
      EXPECT_NE(port->ChannelNumber(s->remote_candidate().address()), 0);
    }
    EXPECT_EQ(a->channel->SendPacket("through-turn", 12, PacketOptions(), 0), 12);
  });
  ASSERT_GE(h.AdvanceUntil([&] { return !b->received.empty(); }, 2000), 0);
  h.Run([&] { EXPECT_EQ(b->received.back(), "through-turn"); });
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnConnectTest,
                         ::testing::Values(RelayCase{PROTO_UDP, PROTO_UDP, false},
                                           RelayCase{PROTO_TCP, PROTO_UDP, false},
                                           RelayCase{PROTO_UDP, PROTO_UDP, true}));

TEST_F(TurnTest, SkipRelayToNonRelayTrialKeepsRelayPairsOnly) {
  IceHarness h;
  h.PaceWithRealTime();
  const std::string trials = "WebRTC-IceFieldTrials/skip_relay_to_non_relay_connections:true/";
  // A has host and relay candidates, B only host ones.
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, PORTALLOCATOR_DISABLE_TCP,
                                 {Config(PROTO_UDP)}, trials);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, false, PORTALLOCATOR_DISABLE_TCP);
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil([&] { return Gathered(a) && Gathered(b); }, kLimitMs), 0);
  // A predicate that never holds just lets 500 ms pass, time for an unwanted pair to show up.
  h.AdvanceUntil([] { return false; }, 500);
  h.Run([&] {
    bool has_relay_port = false;
    for (const Connection* c : a->channel->connections()) {
      has_relay_port |= c->local_candidate().is_relay();
      EXPECT_FALSE(c->local_candidate().is_relay() && !c->remote_candidate().is_relay())
          << c->ToString();
    }
    // B offers host candidates only, so a relay pair on A's side would be relay to non-relay. The
    // next check shows that A did gather a relay candidate, so the absence here is not a failed
    // allocation.
    EXPECT_FALSE(has_relay_port);
    EXPECT_TRUE(std::any_of(a->gathered.begin(), a->gathered.end(),
                            [](const Candidate& c) { return c.is_relay(); }));
  });
}

// A Send indication carries at most 65516 bytes and channel data 65535: a packet the frame
// cannot carry is refused, not sent with a length that wrapped (over TCP nothing else bounds it).
TEST_F(TurnTest, PacketsLargerThanTheRelayFramesCarryAreRefused) {
  IceHarness h;
  h.PaceWithRealTime();
  IceEndpoint* e =
      h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kRelayOnly, {Config(PROTO_TCP)});
  h.Run([&] { e->channel->MaybeStartGathering(); });
  ASSERT_GE(h.AdvanceUntil([&] { return Gathered(e); }, kLimitMs), 0);
  const SocketAddress peer("127.0.0.1", 9);
  TurnPort* port = h.Run([&]() -> TurnPort* {
    for (Port* p : e->channel->ports()) {
      if (auto* turn = dynamic_cast<TurnPort*>(p)) return turn;
    }
    return nullptr;
  });
  ASSERT_NE(port, nullptr);
  // The error is read only after a failure, since the port leaves the last one in place when a
  // send succeeds.
  const auto send = [&](size_t size) {
    return h.Run([&] {
      const std::vector<uint8_t> packet(size, 0x5a);
      const int sent = port->SendTo(packet.data(), packet.size(), peer, PacketOptions(), true);
      return std::make_pair(sent, sent < 0 ? port->GetError() : 0);
    });
  };
  // Before the channel is bound, packets go as Send indications.
  EXPECT_EQ(send(65517), std::make_pair(-1, EMSGSIZE));
  // The STUN length field has 16 bits and attributes are padded to 4 bytes: 12 for the IPv4 peer
  // address, 4 for the data header and 65516 of data make 65532. One byte more pads to 65520 and
  // makes 65536.
  EXPECT_EQ(send(65516), std::make_pair(65516, 0));
  // The sends above already asked for a channel, even the refused one; this waits for the server's
  // answer.
  ASSERT_GE(h.AdvanceUntil([&] { return port->ChannelNumber(peer) != 0; }, kLimitMs), 0);
  // 65536 would wrap to 0 in the 16-bit length of a channel frame.
  EXPECT_EQ(send(65536), std::make_pair(-1, EMSGSIZE));
  EXPECT_EQ(send(65535), std::make_pair(65535, 0));
}

}  // namespace
}  // namespace webrtc

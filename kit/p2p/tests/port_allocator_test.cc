/*
 * Gathers ICE candidates on in-process endpoints and checks which ones appear, in which order and
 * with which properties. Each test configures the allocator inside `h.Run`, starts gathering,
 * advances the harness until the channel reports completion, then goes back into `h.Run` to
 * inspect the results. Configuration has to come before `MaybeStartGathering`, since it decides
 * what is gathered. Server-reflexive candidates come from a small STUN responder on loopback, and
 * a silent port stands for a server that never answers.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/net/async_udp_socket.h"
#include "kit/p2p/stun_message.h"
#include "kit/p2p/tests/ice_endpoint.h"

namespace webrtc {
namespace {

constexpr int64_t kGatherLimitMs = 5000;

// Flattens the list into one string, so a single comparison checks types, protocols, families,
// count and order. Each entry ends in a space, hence the trailing spaces in the expected values:
// one UDP host on IPv4 gives "host/udp/v4 ", and an empty list gives "".
std::string Describe(const std::vector<Candidate>& candidates) {
  std::string out;
  for (const Candidate& c : candidates) {
    out += std::string(c.type_name()) + "/" + c.protocol() + "/" +
           (c.address().family() == AF_INET6 ? "v6" : "v4") + " ";
  }
  return out;
}

TEST(PortAllocatorTest, FlagsAndFilterDecideWhatIsGathered) {
  struct Case {
    uint32_t flags;
    uint32_t filter;
    const char* expected;
  };
  const Case cases[] = {
      {0, CF_ALL, "host/udp/v4 host/tcp/v4 "},
      {PORTALLOCATOR_DISABLE_TCP, CF_ALL, "host/udp/v4 "},
      {PORTALLOCATOR_DISABLE_UDP, CF_ALL, "host/tcp/v4 "},
      {PORTALLOCATOR_DISABLE_UDP | PORTALLOCATOR_DISABLE_TCP, CF_ALL, ""},
      {PORTALLOCATOR_DISABLE_TCP | PORTALLOCATOR_ENABLE_IPV6, CF_ALL, "host/udp/v4 host/udp/v6 "},
      {PORTALLOCATOR_DISABLE_TCP | PORTALLOCATOR_ENABLE_SHARED_SOCKET, CF_ALL, "host/udp/v4 "},
      {PORTALLOCATOR_DISABLE_TCP | PORTALLOCATOR_DISABLE_ADAPTER_ENUMERATION, CF_ALL,
       "host/udp/v4 "},
      {0, CF_RELAY, ""},
      {0, CF_REFLEXIVE, ""},
  };
  // A new harness for each case keeps candidates and flags of one case out of the next.
  for (const Case& c : cases) {
    IceHarness h;
    IceEndpoint* e = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, c.flags);
    h.Run([&] {
      e->allocator->SetCandidateFilter(c.filter);
      e->channel->MaybeStartGathering();
    });
    // A negative result means the limit passed without completion. Cases that expect no candidates
    // must still complete.
    ASSERT_GE(h.AdvanceUntil(
                  [&] { return e->channel->gathering_state() == kIceGatheringComplete; },
                  kGatherLimitMs),
              0)
        << c.flags;
    h.Run([&] {
      EXPECT_EQ(Describe(e->gathered), c.expected) << std::hex << c.flags << " " << c.filter;
      for (const Candidate& cand : e->gathered) {
        EXPECT_TRUE(cand.address().IsLoopbackIP());
        EXPECT_EQ(cand.username(), "aaaa");
        // Without enumeration the candidate stands on the default route, not on an adapter.
        if (!(c.flags & PORTALLOCATOR_DISABLE_ADAPTER_ENUMERATION)) {
          EXPECT_EQ(cand.network_type(), ADAPTER_TYPE_LOOPBACK);
          EXPECT_NE(cand.network_id(), 0);
        }
      }
    });
  }
}

// Answers Binding requests with a fixed mapped address, as a STUN server behind a NAT would
// see this side. Nothing is ever sent to that address.
class FakeStunServer {
 public:
  // Port 0 lets the system pick a free port, which `address()` reads back. The callback captures
  // `this`, so the object must not move while the socket lives.
  explicit FakeStunServer(SocketFactory* factory)
      : socket_(AsyncUDPSocket::Create(factory, SocketAddress("127.0.0.1", 0))) {
    socket_->RegisterReceivedPacketCallback([this](AsyncPacketSocket* s, const ReceivedIpPacket& p) {
      auto request = StunMessage::Parse(p.payload().data(), p.payload().size());
      if (!request || request->type() != STUN_BINDING_REQUEST) return;
      ++requests;
      // The client matches answers by transaction ID, so the response has to repeat the one from
      // the request.
      StunMessage response(STUN_BINDING_RESPONSE, request->transaction_id());
      response.AddAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, mapped);
      // The empty key leaves out MESSAGE-INTEGRITY; the fingerprint is still added.
      const StunBytes bytes = response.Write({}, true);
      s->SendTo(bytes.data(), bytes.size(), p.source_address(), PacketOptions());
    });
  }
  SocketAddress address() const { return socket_->GetLocalAddress(); }

  const SocketAddress mapped{"203.0.113.5", 4444};
  int requests = 0;

 private:
  // Declared last, so it is destroyed first, while the members its callback uses still exist.
  std::unique_ptr<AsyncUDPSocket> socket_;
};

TEST(PortAllocatorTest, GathersServerReflexiveFromStunServer) {
  for (const bool shared : {false, true}) {
    IceHarness h;
    IceEndpoint* e = h.AddEndpoint(
        "aaaa", ICEROLE_CONTROLLING, false,
        PORTALLOCATOR_DISABLE_TCP |
            (shared ? uint32_t{PORTALLOCATOR_ENABLE_SHARED_SOCKET} : uint32_t{0}));
    std::unique_ptr<PhysicalSocketFactory> factory;
    std::unique_ptr<FakeStunServer> server;
    h.Run([&] {
      factory = std::make_unique<PhysicalSocketFactory>(h.thread()->socketserver());
      server = std::make_unique<FakeStunServer>(factory.get());
      // The server must already be bound here, because its port is known only then.
      e->allocator->SetConfiguration({server->address()}, {}, 0, NO_PRUNE);
      e->channel->MaybeStartGathering();
    });
    ASSERT_GE(h.AdvanceUntil(
                  [&] { return e->channel->gathering_state() == kIceGatheringComplete; },
                  kGatherLimitMs),
              0);
    h.Run([&] {
      // Fatal on a mismatch, because the lines below index the first two entries.
      ASSERT_EQ(Describe(e->gathered), "host/udp/v4 srflx/udp/v4 ") << shared;
      const Candidate& host = e->gathered[0];
      const Candidate& srflx = e->gathered[1];
      EXPECT_EQ(srflx.address(), server->mapped);
      // The server-reflexive candidate is related to the host it was learnt through.
      EXPECT_EQ(srflx.related_address(), host.address());
      EXPECT_LT(srflx.priority(), host.priority());
      EXPECT_NE(srflx.foundation(), host.foundation());
      // One request is enough with a shared socket and with a separate one.
      EXPECT_EQ(server->requests, 1);
      // The server's socket came from the factory, so the server goes first, and both go on the
      // harness thread that made them.
      server.reset();
      factory.reset();
    });
  }
}

TEST(PortAllocatorTest, UnansweredStunServerReportsAnError) {
  IceHarness h;
  IceEndpoint* e = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, PORTALLOCATOR_DISABLE_TCP);
  // A loopback port that nobody listens on.
  h.Run([&] {
    e->allocator->SetConfiguration({SocketAddress("127.0.0.1", 9)}, {}, 0, NO_PRUNE);
    e->channel->MaybeStartGathering();
  });
  // The 60 s limit lies well past the expected end, and a negative result would fail the lower
  // bound below.
  const int64_t took = h.AdvanceUntil(
      [&] { return e->channel->gathering_state() == kIceGatheringComplete; }, 60000, 250);
  // The request is retransmitted for about 40 s before the port gives up.
  EXPECT_GE(took, 39000);
  // The schedule checked in stun_request_test.cc ends at 39750 ms, inside this window, with room
  // left for the 250 ms steps.
  EXPECT_LE(took, 41000);
  h.Run([&] {
    // A failed STUN server costs only its own candidate: the host candidate stays and gathering
    // still completes.
    EXPECT_EQ(Describe(e->gathered), "host/udp/v4 ");
    ASSERT_EQ(e->candidate_errors.size(), 1u);
    EXPECT_EQ(e->candidate_errors[0].error_code, 701);
    EXPECT_EQ(e->candidate_errors[0].url, "stun:127.0.0.1:9");
  });
}

}  // namespace
}  // namespace webrtc

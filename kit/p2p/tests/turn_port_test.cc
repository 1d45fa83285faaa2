#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "kit/net/async_udp_socket.h"
#include "kit/p2p/stun_message.h"
#include "kit/p2p/tests/ice_endpoint.h"
#include "kit/p2p/turn_port.h"

namespace webrtc {
namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "s3cret";
constexpr char kRealm[] = "stale.test";
constexpr uint32_t kRelayOnly =
    PORTALLOCATOR_DISABLE_UDP | PORTALLOCATOR_DISABLE_STUN | PORTALLOCATOR_DISABLE_TCP;
// Far more than the few retries with a new nonce a client may make.
constexpr int kFloodThreshold = 100;

// Grants allocations, and answers every request of `stale_method` with 438 and a nonce never
// seen before, as a server whose nonces expire at once would. Counts requests by method.
class StaleNonceTurnServer {
 public:
  StaleNonceTurnServer(SocketFactory* factory, uint16_t stale_method)
      : stale_method_(stale_method),
        socket_(AsyncUDPSocket::Create(factory, SocketAddress("127.0.0.1", 0))),
        key_(ComputeStunCredentialHash(kUser, kRealm, kPassword)) {
    socket_->RegisterReceivedPacketCallback(
        [this](AsyncPacketSocket* s, const ReceivedIpPacket& p) { OnPacket(s, p); });
  }
  SocketAddress address() const { return socket_->GetLocalAddress(); }
  int requests(uint16_t method) const {
    auto it = requests_.find(method);
    return it == requests_.end() ? 0 : it->second;
  }

 private:
  void OnPacket(AsyncPacketSocket* s, const ReceivedIpPacket& p) {
    auto request = StunMessage::Parse(p.payload().data(), p.payload().size());
    if (!request || !request->IsRequest()) return;
    ++requests_[request->method()];
    const uint16_t error_type = request->method() | 0x0110;
    StunMessage response(request->method() | 0x0100, request->transaction_id());
    std::string key = key_;
    if (!request->Has(STUN_ATTR_NONCE)) {
      response = StunMessage(error_type, request->transaction_id());
      response.AddErrorCode(STUN_ERROR_UNAUTHORIZED, kStunErrorReasonUnauthorized);
      response.AddString(STUN_ATTR_REALM, kRealm);
      response.AddString(STUN_ATTR_NONCE, NewNonce());
      key.clear();
    } else if (request->method() == stale_method_) {
      response = StunMessage(error_type, request->transaction_id());
      response.AddErrorCode(STUN_ERROR_STALE_NONCE, "Stale Nonce");
      response.AddString(STUN_ATTR_REALM, kRealm);
      response.AddString(STUN_ATTR_NONCE, NewNonce());
      key.clear();
    } else if (request->type() == TURN_ALLOCATE_REQUEST) {
      response.AddAddress(STUN_ATTR_XOR_RELAYED_ADDRESS, SocketAddress("127.0.0.1", 40000));
      response.AddAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, p.source_address());
      // The first refresh is due 30 s on.
      response.AddUInt32(STUN_ATTR_LIFETIME, 90);
    }
    const StunBytes bytes = response.Write(key, true);
    s->SendTo(bytes.data(), bytes.size(), p.source_address(), PacketOptions());
  }
  std::string NewNonce() { return "nonce-" + std::to_string(++nonces_); }

  const uint16_t stale_method_;
  std::unique_ptr<AsyncUDPSocket> socket_;
  const std::string key_;
  std::map<uint16_t, int> requests_;
  int nonces_ = 0;
};

// A new nonce is worth a few retries; a server that calls every nonce stale gets no more
// requests after them, and the refresh or binding counts as failed.
TEST(TurnPortTest, StaleNonceRetriesAreBounded) {
  struct Case {
    uint16_t stale_method;
    TurnPort::PortState state_after;
  };
  const Case cases[] = {
      {TURN_REFRESH_REQUEST, TurnPort::STATE_DISCONNECTED},
      {TURN_CHANNEL_BIND_REQUEST, TurnPort::STATE_READY},
  };
  const SocketAddress peer("127.0.0.1", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stale_method);
    IceHarness h;
    IceEndpoint* e = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kRelayOnly);
    std::unique_ptr<PhysicalSocketFactory> factory;
    std::unique_ptr<StaleNonceTurnServer> server;
    h.Run([&] {
      factory = std::make_unique<PhysicalSocketFactory>(h.thread()->socketserver());
      server = std::make_unique<StaleNonceTurnServer>(factory.get(), c.stale_method);
      e->allocator->SetConfiguration(
          {}, {RelayServerConfig(server->address(), kUser, kPassword, PROTO_UDP)}, 0, NO_PRUNE);
      e->channel->MaybeStartGathering();
    });
    ASSERT_GE(h.AdvanceUntil([&] { return e->channel->gathering_state() == kIceGatheringComplete; },
                             5000),
              0);
    TurnPort* port = h.Run([&]() -> TurnPort* {
      for (Port* p : e->channel->ports()) {
        if (auto* turn = dynamic_cast<TurnPort*>(p)) return turn;
      }
      return nullptr;
    });
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(h.Run([&] { return port->state(); }), TurnPort::STATE_READY);
    if (c.stale_method == TURN_CHANNEL_BIND_REQUEST) {
      h.Run([&] { port->SendTo("x", 1, peer, PacketOptions(), true); });
    }
    // Past the first refresh, with time for any retries to be answered.
    h.AdvanceUntil([&] { return server->requests(c.stale_method) > kFloodThreshold; }, 32000, 100);
    h.Run([&] {
      EXPECT_EQ(server->requests(c.stale_method), 4);
      EXPECT_EQ(port->state(), c.state_after);
      EXPECT_EQ(port->ChannelNumber(peer), 0);
      server.reset();
      factory.reset();
    });
  }
}

}  // namespace
}  // namespace webrtc

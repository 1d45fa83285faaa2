#include "kit/p2p/turn_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kit/base/time_utils.h"
#include "kit/net/async_udp_socket.h"
#include "kit/p2p/stun_message.h"
#include "kit/p2p/tests/ice_endpoint.h"

namespace webrtc {
namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "s3cret";
constexpr char kRealm[] = "stale.test";
constexpr uint32_t kRelayOnly =
    PORTALLOCATOR_DISABLE_UDP | PORTALLOCATOR_DISABLE_STUN | PORTALLOCATOR_DISABLE_TCP;
// Far more than the few retries with a new nonce a client may make.
constexpr int kFloodThreshold = 100;
// What a server grants a permission and a channel binding (RFC 8656 9, 12).
constexpr int64_t kPermissionLifetimeMs = 300 * 1000;
constexpr int64_t kChannelLifetimeMs = 600 * 1000;

// A TURN server on loopback on the kit's clock. It grants allocations `lifetime_s` long (a
// Refresh gets what it asks up to that), keeps the permission and channel binding each
// ChannelBind makes for their lifetimes, and refuses (437) a Refresh or ChannelBind on an
// allocation that ran out. Every request of `stale_method` it answers with 438 and a nonce never
// seen before, as a server whose nonces expire at once would. It counts requests by method and
// keeps, for each kind of grant, the least time it still had when it was renewed.
class StandInTurnServer {
 public:
  StandInTurnServer(SocketFactory* factory, uint32_t lifetime_s, uint16_t stale_method = 0)
      : lifetime_s_(lifetime_s),
        stale_method_(stale_method),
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
  // What ran out before it was renewed, one line each.
  const std::vector<std::string>& lapses() const { return lapses_; }
  bool allocated() const { return TimeMillis() < allocation_expires_ms_; }
  bool permitted(const SocketAddress& peer) const {
    auto it = permissions_.find(peer);
    return it != permissions_.end() && TimeMillis() < it->second;
  }
  bool bound(const SocketAddress& peer) const {
    auto it = channels_.find(peer);
    return it != channels_.end() && TimeMillis() < it->second;
  }
  // The least time an allocation (a permission) had left when it was refreshed; -1 for never.
  int64_t least_allocation_left_ms() const { return least_allocation_left_ms_; }
  int64_t least_permission_left_ms() const { return least_permission_left_ms_; }

 private:
  void OnPacket(AsyncPacketSocket* s, const ReceivedIpPacket& p) {
    auto request = StunMessage::Parse(p.payload().data(), p.payload().size());
    if (!request || !request->IsRequest()) return;
    ++requests_[request->method()];
    const int64_t now = TimeMillis();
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
      allocation_expires_ms_ = now + int64_t{lifetime_s_} * 1000;
      response.AddAddress(STUN_ATTR_XOR_RELAYED_ADDRESS, SocketAddress("127.0.0.1", 40000));
      response.AddAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, p.source_address());
      response.AddUInt32(STUN_ATTR_LIFETIME, lifetime_s_);
    } else if (now >= allocation_expires_ms_) {
      lapses_.push_back("allocation ran out " + std::to_string(now - allocation_expires_ms_) +
                        " ms before a request of method " + std::to_string(request->method()));
      response = StunMessage(error_type, request->transaction_id());
      response.AddErrorCode(STUN_ERROR_ALLOCATION_MISMATCH, "Allocation Mismatch");
    } else if (request->type() == TURN_REFRESH_REQUEST) {
      Renewed(&least_allocation_left_ms_, allocation_expires_ms_ - now);
      const uint32_t granted =
          std::min(request->GetUInt32(STUN_ATTR_LIFETIME).value_or(600), lifetime_s_);
      allocation_expires_ms_ = now + int64_t{granted} * 1000;
      response.AddUInt32(STUN_ATTR_LIFETIME, granted);
    } else if (request->type() == TURN_CHANNEL_BIND_REQUEST) {
      const std::optional<SocketAddress> peer = request->GetAddress(STUN_ATTR_XOR_PEER_ADDRESS);
      if (!peer) return;
      for (auto [granted, lifetime_ms, name] :
           {std::tuple{&permissions_, kPermissionLifetimeMs, "permission"},
            std::tuple{&channels_, kChannelLifetimeMs, "channel"}}) {
        auto it = granted->find(*peer);
        if (it != granted->end() && now >= it->second) {
          lapses_.push_back(std::string(name) + " for " + peer->ToString() + " ran out " +
                            std::to_string(now - it->second) + " ms before it was renewed");
        } else if (it != granted->end() && granted == &permissions_) {
          Renewed(&least_permission_left_ms_, it->second - now);
        }
        (*granted)[*peer] = now + lifetime_ms;
      }
    }
    const StunBytes bytes = response.Write(key, true);
    s->SendTo(bytes.data(), bytes.size(), p.source_address(), PacketOptions());
  }
  static void Renewed(int64_t* least, int64_t left) {
    if (*least < 0 || left < *least) *least = left;
  }
  std::string NewNonce() { return "nonce-" + std::to_string(++nonces_); }

  const uint32_t lifetime_s_;
  const uint16_t stale_method_;
  std::unique_ptr<AsyncUDPSocket> socket_;
  const std::string key_;
  std::map<uint16_t, int> requests_;
  int nonces_ = 0;
  int64_t allocation_expires_ms_ = 0;
  std::map<SocketAddress, int64_t> permissions_;
  std::map<SocketAddress, int64_t> channels_;
  int64_t least_allocation_left_ms_ = -1;
  int64_t least_permission_left_ms_ = -1;
  std::vector<std::string> lapses_;
};

// A relay-only endpoint under the fake clock and a stand-in server for it.
struct RelayClient {
  // Starts the server and gathers from it: the TURN port, ready, or null.
  TurnPort* Gather(uint32_t lifetime_s, uint16_t stale_method = 0) {
    h.Run([&] {
      factory = std::make_unique<PhysicalSocketFactory>(h.thread()->socketserver());
      server = std::make_unique<StandInTurnServer>(factory.get(), lifetime_s, stale_method);
      e->allocator->SetConfiguration(
          {}, {RelayServerConfig(server->address(), kUser, kPassword, PROTO_UDP)}, 0, NO_PRUNE);
      e->channel->MaybeStartGathering();
    });
    if (h.AdvanceUntil([&] { return e->channel->gathering_state() == kIceGatheringComplete; },
                       5000) < 0) {
      return nullptr;
    }
    return h.Run([&]() -> TurnPort* {
      for (Port* p : e->channel->ports()) {
        auto* turn = dynamic_cast<TurnPort*>(p);
        if (turn && turn->state() == TurnPort::STATE_READY) return turn;
      }
      return nullptr;
    });
  }
  ~RelayClient() {
    h.Run([&] {
      server.reset();
      factory.reset();
    });
  }

  IceHarness h;
  IceEndpoint* e = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kRelayOnly);
  std::unique_ptr<PhysicalSocketFactory> factory;
  std::unique_ptr<StandInTurnServer> server;
};

// However long or short a lifetime the server grants, the allocation is refreshed well before it
// runs out, and so are the permission and the channel binding (which live 5 and 10 minutes
// whatever the allocation's lifetime): over twice the longest of them nothing lapses and the
// port stays ready.
TEST(TurnPortTest, GrantsAreRefreshedBeforeTheyRunOutWhateverTheirLifetime) {
  constexpr int64_t kRunMs = 21 * 60 * 1000;
  constexpr int kStepMs = 250;
  const SocketAddress peer("127.0.0.1", 9);
  for (const uint32_t lifetime_s : {5u, 30u, 600u}) {
    SCOPED_TRACE(lifetime_s);
    RelayClient client;
    IceHarness& h = client.h;
    TurnPort* port = client.Gather(lifetime_s);
    ASSERT_NE(port, nullptr);
    StandInTurnServer* server = client.server.get();
    h.Run([&] { port->SendTo("x", 1, peer, PacketOptions(), true); });
    ASSERT_GE(h.AdvanceUntil([&] { return port->ChannelNumber(peer) != 0; }, 5000), 0);
    h.AdvanceUntil(
        [&] { return !server->lapses().empty() || port->state() != TurnPort::STATE_READY; }, kRunMs,
        kStepMs);
    h.Run([&] {
      EXPECT_EQ(server->lapses(), std::vector<std::string>());
      EXPECT_EQ(port->state(), TurnPort::STATE_READY);
      EXPECT_TRUE(server->allocated());
      EXPECT_TRUE(server->permitted(peer));
      EXPECT_TRUE(server->bound(peer));
      EXPECT_NE(port->ChannelNumber(peer), 0);
      // Refreshed with time to spare for a Refresh that is lost and sent again: a quarter of
      // the lifetime, or half a minute.
      const int64_t lifetime_ms = int64_t{lifetime_s} * 1000;
      EXPECT_GE(server->least_allocation_left_ms(), std::min<int64_t>(lifetime_ms / 4, 30000));
      EXPECT_GE(server->least_permission_left_ms(), 30000);
    });
  }
}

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
    RelayClient client;
    IceHarness& h = client.h;
    // The first refresh is due 30 s on.
    TurnPort* port = client.Gather(60, c.stale_method);
    ASSERT_NE(port, nullptr);
    StandInTurnServer* server = client.server.get();
    if (c.stale_method == TURN_CHANNEL_BIND_REQUEST) {
      h.Run([&] { port->SendTo("x", 1, peer, PacketOptions(), true); });
    }
    // Past the first refresh, with time for any retries to be answered.
    h.AdvanceUntil([&] { return server->requests(c.stale_method) > kFloodThreshold; }, 32000, 100);
    h.Run([&] {
      EXPECT_EQ(server->requests(c.stale_method), 4);
      EXPECT_EQ(port->state(), c.state_after);
      EXPECT_EQ(port->ChannelNumber(peer), 0);
    });
  }
}

}  // namespace
}  // namespace webrtc

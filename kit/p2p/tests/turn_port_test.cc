#include "kit/p2p/turn_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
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
// ChannelBind makes (and the permission a CreatePermission makes) for their lifetimes, and
// refuses (437) a request on an allocation that ran out. It relays data between the client and
// peers through a relayed socket of its own, only while the allocation and the peer's permission
// (for channel data, also the channel) hold, as RFC 8656 has it. Every request of `stale_method`
// it answers with 438 and a nonce never seen before, as a server whose nonces expire at once
// would; tests can have it drop whole transactions or answer them with an error. It counts
// requests by method and keeps, for each kind of grant, the least time it still had when it was
// renewed.
class StandInTurnServer {
 public:
  StandInTurnServer(SocketFactory* factory, uint32_t lifetime_s, uint16_t stale_method = 0)
      : lifetime_s_(lifetime_s),
        stale_method_(stale_method),
        socket_(AsyncUDPSocket::Create(factory, SocketAddress("127.0.0.1", 0))),
        relayed_(AsyncUDPSocket::Create(factory, SocketAddress("127.0.0.1", 0))),
        key_(ComputeStunCredentialHash(kUser, kRealm, kPassword)) {
    socket_->RegisterReceivedPacketCallback(
        [this](AsyncPacketSocket* s, const ReceivedIpPacket& p) { OnPacket(s, p); });
    relayed_->RegisterReceivedPacketCallback(
        [this](AsyncPacketSocket*, const ReceivedIpPacket& p) { OnPeerPacket(p); });
  }
  SocketAddress address() const { return socket_->GetLocalAddress(); }
  // Packets of requests of `method` answered.
  int requests(uint16_t method) const { return Count(requests_, method); }
  // Transactions of `method` seen, answered or not.
  int transactions(uint16_t method) const { return Count(transactions_, method); }
  // Packets of requests of `method` dropped.
  int dropped(uint16_t method) const { return Count(dropped_, method); }
  // Drops every packet of the next `count` transactions of `method`, retransmissions included.
  void DropTransactions(uint16_t method, int count) { drops_[method] = count; }
  // Drops every request of `method` while `silent`.
  void Silence(uint16_t method, bool silent) { silent_[method] = silent; }
  // Answers the next `count` requests of `method` (every one for -1) with `code`.
  void AnswerWith(uint16_t method, int code, int count) { errors_[method] = {code, count}; }
  int send_indications() const { return send_indications_; }
  // What ran out before it was renewed, one line each.
  const std::vector<std::string>& lapses() const { return lapses_; }
  bool allocated() const { return TimeMillis() < allocation_expires_ms_; }
  bool permitted(const SocketAddress& peer) const { return Holds(permissions_, peer); }
  bool bound(const SocketAddress& peer) const { return Holds(channels_, peer); }
  // The channel number last bound to `peer`, 0 for none.
  uint16_t channel(const SocketAddress& peer) const {
    auto it = channel_numbers_.find(peer);
    return it == channel_numbers_.end() ? 0 : it->second;
  }
  // The least time an allocation (a permission) had left when it was refreshed; -1 for never.
  int64_t least_allocation_left_ms() const { return least_allocation_left_ms_; }
  int64_t least_permission_left_ms() const { return least_permission_left_ms_; }

 private:
  static int Count(const std::map<uint16_t, int>& counts, uint16_t method) {
    auto it = counts.find(method);
    return it == counts.end() ? 0 : it->second;
  }
  static bool Holds(const std::map<SocketAddress, int64_t>& grants, const SocketAddress& peer) {
    auto it = grants.find(peer);
    return it != grants.end() && TimeMillis() < it->second;
  }
  // Whether this packet of a request goes unanswered.
  bool Drops(const StunMessage& request) {
    const uint16_t method = request.method();
    if (dropping_.count(request.transaction_id()) != 0 || silent_[method]) return true;
    if (drops_[method] > 0) {
      --drops_[method];
      dropping_.insert(request.transaction_id());
      return true;
    }
    return false;
  }
  void OnPacket(AsyncPacketSocket* s, const ReceivedIpPacket& p) {
    const uint8_t* data = p.payload().data();
    const size_t size = p.payload().size();
    if (size >= 4 && (data[0] & 0xC0) == 0x40) {
      const uint16_t number = static_cast<uint16_t>((data[0] << 8) | data[1]);
      for (const auto& [peer, n] : channel_numbers_) {
        if (n == number && bound(peer)) RelayToPeer(peer, data + 4, size - 4);
      }
      return;
    }
    auto request = StunMessage::Parse(data, size);
    if (!request) return;
    if (request->type() == TURN_SEND_INDICATION) {
      ++send_indications_;
      const std::optional<SocketAddress> peer = request->GetAddress(STUN_ATTR_XOR_PEER_ADDRESS);
      const StunBytes* payload = request->Find(STUN_ATTR_DATA);
      if (peer && payload) RelayToPeer(*peer, payload->data(), payload->size());
      return;
    }
    if (!request->IsRequest()) return;
    if (seen_.insert(request->transaction_id()).second) ++transactions_[request->method()];
    if (Drops(*request)) {
      ++dropped_[request->method()];
      return;
    }
    ++requests_[request->method()];
    const int64_t now = TimeMillis();
    const uint16_t error_type = request->method() | 0x0110;
    StunMessage response(request->method() | 0x0100, request->transaction_id());
    std::string key = key_;
    auto error = errors_.find(request->method());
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
    } else if (error != errors_.end() && error->second.second != 0) {
      if (error->second.second > 0) --error->second.second;
      response = StunMessage(error_type, request->transaction_id());
      response.AddErrorCode(error->second.first, "Refused");
    } else if (request->type() == TURN_ALLOCATE_REQUEST) {
      allocation_expires_ms_ = now + int64_t{lifetime_s_} * 1000;
      client_ = p.source_address();
      response.AddAddress(STUN_ATTR_XOR_RELAYED_ADDRESS, relayed_->GetLocalAddress());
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
    } else if (request->type() == TURN_CHANNEL_BIND_REQUEST ||
               request->type() == TURN_CREATE_PERMISSION_REQUEST) {
      const std::optional<SocketAddress> peer = request->GetAddress(STUN_ATTR_XOR_PEER_ADDRESS);
      if (!peer) return;
      Grant(&permissions_, *peer, kPermissionLifetimeMs, "permission");
      if (request->type() == TURN_CHANNEL_BIND_REQUEST) {
        Grant(&channels_, *peer, kChannelLifetimeMs, "channel");
        channel_numbers_[*peer] =
            static_cast<uint16_t>(request->GetUInt32(STUN_ATTR_CHANNEL_NUMBER).value_or(0) >> 16);
      }
    }
    const StunBytes bytes = response.Write(key, true);
    s->SendTo(bytes.data(), bytes.size(), p.source_address(), PacketOptions());
  }
  void Grant(std::map<SocketAddress, int64_t>* granted, const SocketAddress& peer,
             int64_t lifetime_ms, const std::string& name) {
    const int64_t now = TimeMillis();
    auto it = granted->find(peer);
    if (it != granted->end() && now >= it->second) {
      lapses_.push_back(name + " for " + peer.ToString() + " ran out " +
                        std::to_string(now - it->second) + " ms before it was renewed");
    } else if (it != granted->end() && granted == &permissions_) {
      Renewed(&least_permission_left_ms_, it->second - now);
    }
    (*granted)[peer] = now + lifetime_ms;
  }
  void RelayToPeer(const SocketAddress& peer, const uint8_t* data, size_t size) {
    if (allocated() && permitted(peer)) relayed_->SendTo(data, size, peer, PacketOptions());
  }
  void OnPeerPacket(const ReceivedIpPacket& p) {
    const SocketAddress& peer = p.source_address();
    if (!allocated() || !permitted(peer)) return;
    StunBytes frame;
    if (bound(peer)) {
      const uint16_t number = channel(peer);
      const size_t size = p.payload().size();
      frame = {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
      frame.insert(frame.end(), p.payload().begin(), p.payload().end());
    } else {
      StunMessage indication(TURN_DATA_INDICATION);
      indication.AddAddress(STUN_ATTR_XOR_PEER_ADDRESS, peer);
      indication.AddAttribute(STUN_ATTR_DATA, StunBytes(p.payload().begin(), p.payload().end()));
      frame = indication.Write({}, false);
    }
    socket_->SendTo(frame.data(), frame.size(), client_, PacketOptions());
  }
  static void Renewed(int64_t* least, int64_t left) {
    if (*least < 0 || left < *least) *least = left;
  }
  std::string NewNonce() { return "nonce-" + std::to_string(++nonces_); }

  const uint32_t lifetime_s_;
  const uint16_t stale_method_;
  std::unique_ptr<AsyncUDPSocket> socket_;
  std::unique_ptr<AsyncUDPSocket> relayed_;
  const std::string key_;
  SocketAddress client_;
  std::map<uint16_t, int> requests_;
  std::map<uint16_t, int> transactions_;
  std::map<uint16_t, int> dropped_;
  std::set<std::string> seen_;
  std::set<std::string> dropping_;
  std::map<uint16_t, int> drops_;
  std::map<uint16_t, bool> silent_;
  std::map<uint16_t, std::pair<int, int>> errors_;
  int send_indications_ = 0;
  int nonces_ = 0;
  int64_t allocation_expires_ms_ = 0;
  std::map<SocketAddress, int64_t> permissions_;
  std::map<SocketAddress, int64_t> channels_;
  std::map<SocketAddress, uint16_t> channel_numbers_;
  int64_t least_allocation_left_ms_ = -1;
  int64_t least_permission_left_ms_ = -1;
  std::vector<std::string> lapses_;
};

// Sets up a server that gives no channels.
void RefuseChannels(StandInTurnServer& server) {
  server.AnswerWith(TURN_CHANNEL_BIND_REQUEST, STUN_ERROR_BAD_REQUEST, -1);
}

// A relay-only endpoint under the fake clock and a stand-in server for it.
struct RelayClient {
  // Starts the server (`setup` may set it up further) and gathers from it: the TURN port,
  // ready, or null.
  TurnPort* Gather(uint32_t lifetime_s, uint16_t stale_method = 0,
                   const std::function<void(StandInTurnServer&)>& setup = nullptr) {
    h.Run([&] {
      factory = std::make_unique<PhysicalSocketFactory>(h.thread()->socketserver());
      server = std::make_unique<StandInTurnServer>(factory.get(), lifetime_s, stale_method);
      if (setup) setup(*server);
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
  // The server's permission for `peer` and, with `channel`, the port's channel once it has the
  // answer.
  bool HasGrants(TurnPort* port, const SocketAddress& peer, bool channel) const {
    return server->permitted(peer) && (!channel || port->ChannelNumber(peer) != 0);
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
// requests after them, and the refresh, binding or permission counts as failed.
TEST(TurnPortTest, StaleNonceRetriesAreBounded) {
  struct Case {
    uint16_t stale_method;
    TurnPort::PortState state_after;
    bool channels_refused;
  };
  const Case cases[] = {
      {TURN_REFRESH_REQUEST, TurnPort::STATE_DISCONNECTED, false},
      {TURN_CHANNEL_BIND_REQUEST, TurnPort::STATE_READY, false},
      {TURN_CREATE_PERMISSION_REQUEST, TurnPort::STATE_READY, true},
  };
  const SocketAddress peer("127.0.0.1", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stale_method);
    RelayClient client;
    IceHarness& h = client.h;
    // The first refresh is due 30 s on.
    TurnPort* port =
        client.Gather(60, c.stale_method, c.channels_refused ? RefuseChannels : nullptr);
    ASSERT_NE(port, nullptr);
    StandInTurnServer* server = client.server.get();
    if (c.stale_method != TURN_REFRESH_REQUEST) {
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

// How long a UDP request waits for its answer over all its retransmissions, and how many
// sends that is.
constexpr int64_t kTransactionMs = 39750;
constexpr int kSendsPerTransaction = 9;
// The longest wait before a refresh is tried again.
constexpr int64_t kLongestBackOffMs = 16000;
// A peer's grants are first renewed this long after they were granted.
constexpr int64_t kFirstRefreshMs = 4 * 60 * 1000;

// A call between a relay-only endpoint behind the stand-in server and a host-only one on
// loopback, a numbered packet each way every second.
struct RelayedCall {
  static constexpr int kStepMs = 500;
  static constexpr int kPacketIntervalMs = 1000;

  // Starts the server (`setup` may set it up further) and connects: true once both ends are
  // connected over the relay.
  bool Connect(const std::function<void(StandInTurnServer&)>& setup) {
    h.Run([&] {
      factory = std::make_unique<PhysicalSocketFactory>(h.thread()->socketserver());
      server = std::make_unique<StandInTurnServer>(factory.get(), 600);
      if (setup) setup(*server);
      a->allocator->SetConfiguration(
          {}, {RelayServerConfig(server->address(), kUser, kPassword, PROTO_UDP)}, 0, NO_PRUNE);
    });
    h.Connect(a, b);
    return h.AdvanceUntil(
               [&] {
                 for (IceEndpoint* e : {a, b}) {
                   if (e->channel->GetIceTransportState() != IceTransportState::kConnected ||
                       !e->channel->selected_connection()->writable()) {
                     return false;
                   }
                 }
                 return a->channel->selected_connection()->local_candidate().is_relay();
               },
               5000) >= 0;
  }
  // Talks for `ms` of fake time.
  void Talk(int64_t ms) {
    for (int64_t t = 0; t < ms; t += kPacketIntervalMs, ++sent) {
      h.Run([&] {
        const std::string packet = std::to_string(sent);
        for (IceEndpoint* e : {a, b}) {
          e->channel->SendPacket(packet.data(), packet.size(), PacketOptions(), 0);
        }
      });
      // Steps until the interval has passed (never done: runs to the limit, one step past it).
      h.AdvanceUntil([] { return false; }, kPacketIntervalMs - kStepMs, kStepMs);
    }
  }
  // The numbers of the packets `e` missed, of the `sent` so far.
  std::vector<int> Missed(IceEndpoint* e) {
    return h.Run([&] {
      std::vector<bool> arrived(static_cast<size_t>(sent), false);
      for (const std::string& packet : e->received) {
        const int n = std::stoi(packet);
        if (n >= 0 && n < sent) arrived[static_cast<size_t>(n)] = true;
      }
      std::vector<int> missed;
      for (int n = 0; n < sent; ++n) {
        if (!arrived[static_cast<size_t>(n)]) missed.push_back(n);
      }
      return missed;
    });
  }
  ~RelayedCall() {
    h.DestroyEndpoint(a);
    h.DestroyEndpoint(b);
    h.Run([&] {
      server.reset();
      factory.reset();
    });
  }

  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kRelayOnly);
  IceEndpoint* b = h.AddEndpoint(
      "bbbb", ICEROLE_CONTROLLED, false,
      PORTALLOCATOR_DISABLE_STUN | PORTALLOCATOR_DISABLE_RELAY | PORTALLOCATOR_DISABLE_TCP);
  std::unique_ptr<PhysicalSocketFactory> factory;
  std::unique_ptr<StandInTurnServer> server;
  int sent = 0;
};

// A refresh of the allocation, of the channel binding or of the permission (for a peer the
// server gives no channel) that is lost whole, every retransmission, or answered with a server
// error, is sent again before what it renews runs out: the call goes on, with no packet lost,
// past the lifetimes of the channel and of the allocation.
struct LostRefreshCase {
  const char* name;
  uint16_t method;
  int error;  // 0: the transaction is dropped
  bool channels_refused;
};

void PrintTo(const LostRefreshCase& c, std::ostream* os) { *os << c.name; }

class TurnRelayedCallTest : public ::testing::TestWithParam<LostRefreshCase> {};

TEST_P(TurnRelayedCallTest, ARefreshLostOrAnsweredWithAServerErrorIsSentAgainBeforeItsGrantLapses) {
  // Past the channel's 10 minutes and the allocation's.
  constexpr int64_t kCallMs = 12 * 60 * 1000;
  const LostRefreshCase& c = GetParam();
  RelayedCall call;
  ASSERT_TRUE(call.Connect(c.channels_refused ? RefuseChannels : nullptr));
  StandInTurnServer* server = call.server.get();
  const SocketAddress peer = call.h.Run(
      [&] { return call.a->channel->selected_connection()->remote_candidate().address(); });
  // The first request of the method from now on is the first refresh.
  const int before = call.h.Run([&] { return server->transactions(c.method); });
  const int indications = call.h.Run([&] { return server->send_indications(); });
  call.h.Run([&] {
    if (c.error == 0) {
      server->DropTransactions(c.method, 1);
    } else {
      server->AnswerWith(c.method, c.error, 1);
    }
  });
  call.Talk(kCallMs);
  // The last ones may still be on their way.
  call.h.AdvanceUntil([&] { return call.Missed(call.a).empty() && call.Missed(call.b).empty(); },
                      2000);
  EXPECT_EQ(call.Missed(call.a), std::vector<int>());
  EXPECT_EQ(call.Missed(call.b), std::vector<int>());
  call.h.Run([&] {
    EXPECT_EQ(server->lapses(), std::vector<std::string>());
    if (c.error == 0) {
      EXPECT_EQ(server->dropped(c.method), kSendsPerTransaction);
    }
    // The refresh refused or lost, and the one sent again.
    EXPECT_GE(server->transactions(c.method) - before, 2);
    EXPECT_TRUE(server->allocated());
    EXPECT_TRUE(server->permitted(peer));
    EXPECT_EQ(server->bound(peer), !c.channels_refused);
    const TurnPort* port = nullptr;
    for (Port* p : call.a->channel->ports()) {
      if (auto* turn = dynamic_cast<TurnPort*>(p)) port = turn;
    }
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->state(), TurnPort::STATE_READY);
    EXPECT_EQ(port->ChannelNumber(peer) != 0, !c.channels_refused);
    // Over the channel all along, its refresh lost or not, or else as Send indications.
    EXPECT_EQ(server->send_indications() > indications, c.channels_refused);
  });
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, TurnRelayedCallTest,
    ::testing::Values(
        LostRefreshCase{"ChannelBindDropped", TURN_CHANNEL_BIND_REQUEST, 0, false},
        LostRefreshCase{"CreatePermissionDropped", TURN_CREATE_PERMISSION_REQUEST, 0, true},
        LostRefreshCase{"RefreshDropped", TURN_REFRESH_REQUEST, 0, false},
        LostRefreshCase{"ChannelBindAnswered500", TURN_CHANNEL_BIND_REQUEST, 500, false},
        LostRefreshCase{"CreatePermissionAnswered500", TURN_CREATE_PERMISSION_REQUEST, 500, true},
        LostRefreshCase{"RefreshAnswered500", TURN_REFRESH_REQUEST, 500, false}),
    [](const ::testing::TestParamInfo<LostRefreshCase>& info) { return info.param.name; });

// A server that answers no ChannelBind (or no CreatePermission) for longer than the grants
// last: the client keeps asking, sends data as Send indications once the channel has lapsed,
// and has the peer's permission and channel (the same number) back soon after the server
// answers again.
struct SilentServerCase {
  const char* name;
  uint16_t method;
  bool channels_refused;
};

void PrintTo(const SilentServerCase& c, std::ostream* os) { *os << c.name; }

class TurnSilentServerTest : public ::testing::TestWithParam<SilentServerCase> {};

TEST_P(TurnSilentServerTest, GrantsUnansweredPastTheirLifetimeAreRenewedOnceTheServerAnswersAgain) {
  constexpr int64_t kSilenceMs = 11 * 60 * 1000;
  const SocketAddress peer("127.0.0.1", 9);
  const SilentServerCase& c = GetParam();
  RelayClient client;
  IceHarness& h = client.h;
  TurnPort* port = client.Gather(600, 0, c.channels_refused ? RefuseChannels : nullptr);
  ASSERT_NE(port, nullptr);
  StandInTurnServer* server = client.server.get();
  const auto has_grants = [&] { return client.HasGrants(port, peer, !c.channels_refused); };
  h.Run([&] { port->SendTo("x", 1, peer, PacketOptions(), true); });
  ASSERT_GE(h.AdvanceUntil(has_grants, 5000), 0);
  const uint16_t channel = h.Run([&] { return port->ChannelNumber(peer); });
  EXPECT_EQ(channel != 0, !c.channels_refused);
  h.Run([&] { server->Silence(c.method, true); });
  h.AdvanceUntil([] { return false; }, kSilenceMs, 1000);
  h.Run([&] {
    EXPECT_FALSE(server->permitted(peer));
    EXPECT_EQ(port->state(), TurnPort::STATE_READY);
    // Tried all along from the first refresh on: a transaction and a back-off each.
    EXPECT_GE(server->transactions(c.method),
              (kSilenceMs - kFirstRefreshMs) / (kTransactionMs + kLongestBackOffMs));
    EXPECT_EQ(port->ChannelNumber(peer), 0);
  });
  const int indications = h.Run([&] { return server->send_indications(); });
  h.Run([&] { port->SendTo("y", 1, peer, PacketOptions(), true); });
  EXPECT_GE(h.AdvanceUntil([&] { return server->send_indications() > indications; }, 1000), 0);
  h.Run([&] { server->Silence(c.method, false); });
  // The next try after the server answers again: at most a transaction and a back-off on.
  ASSERT_GE(h.AdvanceUntil(has_grants, kTransactionMs + kLongestBackOffMs + 1000, 250), 0);
  h.Run([&] {
    EXPECT_EQ(port->ChannelNumber(peer), channel);
    EXPECT_EQ(server->bound(peer), !c.channels_refused);
    if (!c.channels_refused) {
      EXPECT_EQ(server->channel(peer), channel);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, TurnSilentServerTest,
    ::testing::Values(SilentServerCase{"ChannelBind", TURN_CHANNEL_BIND_REQUEST, false},
                      SilentServerCase{"CreatePermission", TURN_CREATE_PERMISSION_REQUEST, true}),
    [](const ::testing::TestParamInfo<SilentServerCase>& info) { return info.param.name; });

// A server that answers no Refresh: the client asks again while the allocation lasts, and once it
// has run out gives it up (its pairs fail) and asks nothing more of the server.
TEST(TurnPortTest, AnAllocationWhoseRefreshesGoUnansweredUntilItRunsOutIsGivenUp) {
  constexpr int64_t kLifetimeMs = 600 * 1000;
  const SocketAddress peer("127.0.0.1", 9);
  RelayClient client;
  IceHarness& h = client.h;
  const int64_t allocated_ms = TimeMillis();
  TurnPort* port = client.Gather(600);
  ASSERT_NE(port, nullptr);
  StandInTurnServer* server = client.server.get();
  h.Run([&] {
    port->SendTo("x", 1, peer, PacketOptions(), true);
    server->Silence(TURN_REFRESH_REQUEST, true);
  });
  h.AdvanceUntil([&] { return port->state() != TurnPort::STATE_READY; }, 2 * kLifetimeMs, 1000);
  const int64_t given_up_ms = TimeMillis() - allocated_ms;
  EXPECT_GE(given_up_ms, kLifetimeMs);
  EXPECT_LE(given_up_ms, kLifetimeMs + kTransactionMs);
  h.Run([&] {
    EXPECT_EQ(port->state(), TurnPort::STATE_DISCONNECTED);
    // The refresh a minute before the end and the one sent again after it went unanswered.
    EXPECT_EQ(server->transactions(TURN_REFRESH_REQUEST), 2);
  });
  const int requests = h.Run([&] {
    return server->transactions(TURN_CHANNEL_BIND_REQUEST) +
           server->transactions(TURN_REFRESH_REQUEST);
  });
  h.AdvanceUntil([] { return false; }, kLifetimeMs, 5000);
  h.Run([&] {
    EXPECT_EQ(server->transactions(TURN_CHANNEL_BIND_REQUEST) +
                  server->transactions(TURN_REFRESH_REQUEST),
              requests);
  });
}

// A refresh refused for good (a 4xx other than a stale nonce): a refused channel is given up at
// once and the peer's data go as Send indications under a permission kept up by CreatePermission;
// a refused permission is not asked for again.
TEST(TurnPortTest, ARefreshRefusedForGoodIsNotAskedForAgain) {
  constexpr int64_t kAfterMs = 12 * 60 * 1000;
  const SocketAddress peer("127.0.0.1", 9);
  for (const bool channels_refused : {false, true}) {
    SCOPED_TRACE(channels_refused ? "create permission" : "channel bind");
    const uint16_t method =
        channels_refused ? TURN_CREATE_PERMISSION_REQUEST : TURN_CHANNEL_BIND_REQUEST;
    RelayClient client;
    IceHarness& h = client.h;
    TurnPort* port = client.Gather(3600, 0, channels_refused ? RefuseChannels : nullptr);
    ASSERT_NE(port, nullptr);
    StandInTurnServer* server = client.server.get();
    h.Run([&] { port->SendTo("x", 1, peer, PacketOptions(), true); });
    ASSERT_GE(h.AdvanceUntil([&] { return client.HasGrants(port, peer, !channels_refused); }, 5000),
              0);
    h.Run([&] { server->AnswerWith(method, STUN_ERROR_FORBIDDEN, -1); });
    const int asked = h.Run([&] { return server->transactions(method); });
    ASSERT_GE(
        h.AdvanceUntil([&] { return server->transactions(method) > asked; }, kFirstRefreshMs, 1000),
        0);
    const int refused = h.Run([&] { return server->transactions(method); });
    h.AdvanceUntil([] { return false; }, kAfterMs, 5000);
    h.Run([&] {
      EXPECT_EQ(server->transactions(method), refused);
      EXPECT_EQ(port->state(), TurnPort::STATE_READY);
      EXPECT_EQ(port->ChannelNumber(peer), 0);
      // Without a channel the peer keeps its permission.
      EXPECT_EQ(server->permitted(peer), !channels_refused);
      EXPECT_EQ(server->lapses(), std::vector<std::string>());
    });
    const int indications = h.Run([&] { return server->send_indications(); });
    h.Run([&] { port->SendTo("y", 1, peer, PacketOptions(), true); });
    EXPECT_GE(h.AdvanceUntil([&] { return server->send_indications() > indications; }, 1000), 0);
  }
}

enum class GrantState { kFresh, kInFlight, kWaitingToRetry };
enum class GrantEnd { kPeerGone, kPortClosed };
struct GrantEndCase {
  const char* name;
  bool channels_refused;
  GrantState state;
  GrantEnd end;
};

// Brings a peer's grants into `c.state`, ends them as `c.end` says, and checks what follows.
void EndGrants(const GrantEndCase& c) {
  SCOPED_TRACE(c.name);
  constexpr int64_t kAfterMs = 12 * 60 * 1000;
  const SocketAddress peer("127.0.0.1", 9);
  const Candidate remote(1, "udp", peer, 1, "u", "p", IceCandidateType::kHost, 0, "1");
  RelayClient client;
  IceHarness& h = client.h;
  TurnPort* port = client.Gather(3600, 0, c.channels_refused ? RefuseChannels : nullptr);
  ASSERT_NE(port, nullptr);
  StandInTurnServer* server = client.server.get();
  const uint16_t method =
      c.channels_refused ? TURN_CREATE_PERMISSION_REQUEST : TURN_CHANNEL_BIND_REQUEST;
  const auto has_grants = [&] { return client.HasGrants(port, peer, !c.channels_refused); };
  Connection* connection =
      h.Run([&] { return port->CreateConnection(remote, CandidateOrigin::ORIGIN_MESSAGE); });
  ASSERT_NE(connection, nullptr);
  ASSERT_GE(h.AdvanceUntil(has_grants, 5000), 0);
  const uint16_t channel = h.Run([&] { return port->ChannelNumber(peer); });
  const int granted = h.Run([&] { return server->transactions(method); });
  if (c.state == GrantState::kInFlight) {
    h.Run([&] { server->DropTransactions(method, 1); });
    ASSERT_GE(h.AdvanceUntil([&] { return server->dropped(method) > 0; }, 5 * 60 * 1000, 1000), 0);
  } else if (c.state == GrantState::kWaitingToRetry) {
    h.Run([&] { server->AnswerWith(method, STUN_ERROR_SERVER_ERROR, 1); });
    ASSERT_GE(
        h.AdvanceUntil([&] { return server->transactions(method) > granted; }, 5 * 60 * 1000, 1000),
        0);
  }
  const int transactions = h.Run([&] { return server->transactions(method); });
  h.Run([&] {
    if (c.end == GrantEnd::kPeerGone) {
      port->DestroyConnection(connection);
    } else {
      client.e->channel.reset();
      client.e->allocator.reset();
    }
  });
  h.AdvanceUntil([] { return false; }, kAfterMs, 5000);
  h.Run([&] { EXPECT_EQ(server->transactions(method), transactions); });
  if (c.end == GrantEnd::kPortClosed) return;

  ASSERT_NE(h.Run([&] { return port->CreateConnection(remote, CandidateOrigin::ORIGIN_MESSAGE); }),
            nullptr);
  ASSERT_GE(h.AdvanceUntil(has_grants, 2000), 0);
  h.Run([&] {
    EXPECT_EQ(port->ChannelNumber(peer), channel);
    EXPECT_EQ(server->bound(peer), !c.channels_refused);
  });
}

// Once a peer's last connection is gone, or the port closed, the peer's grants are no longer
// renewed, whether they were fresh, being renewed or waiting to be tried again; a connection to
// the same peer later on gets them back at once, with the channel number of before.
TEST(TurnPortTest, GrantsOfAPeerGoneOrOfAPortClosedAreNoLongerRenewed) {
  const GrantEndCase cases[] = {
      {"channel fresh, peer gone", false, GrantState::kFresh, GrantEnd::kPeerGone},
      {"channel refresh in flight, peer gone", false, GrantState::kInFlight, GrantEnd::kPeerGone},
      {"channel waiting to retry, peer gone", false, GrantState::kWaitingToRetry,
       GrantEnd::kPeerGone},
      {"permission fresh, peer gone", true, GrantState::kFresh, GrantEnd::kPeerGone},
      {"permission refresh in flight, peer gone", true, GrantState::kInFlight, GrantEnd::kPeerGone},
      {"permission waiting to retry, peer gone", true, GrantState::kWaitingToRetry,
       GrantEnd::kPeerGone},
      {"channel refresh in flight, port closed", false, GrantState::kInFlight,
       GrantEnd::kPortClosed},
      {"channel waiting to retry, port closed", false, GrantState::kWaitingToRetry,
       GrantEnd::kPortClosed},
      {"permission refresh in flight, port closed", true, GrantState::kInFlight,
       GrantEnd::kPortClosed},
      {"permission waiting to retry, port closed", true, GrantState::kWaitingToRetry,
       GrantEnd::kPortClosed},
  };
  for (const GrantEndCase& c : cases) EndGrants(c);
}

}  // namespace
}  // namespace webrtc

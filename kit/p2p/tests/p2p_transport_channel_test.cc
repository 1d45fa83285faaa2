#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kit/base/testing/log_capture.h"
#include "kit/p2p/ice_transport_interface.h"
#include "kit/p2p/tests/ice_endpoint.h"

namespace webrtc {
namespace {

constexpr uint32_t kUdpOnly = PORTALLOCATOR_DISABLE_TCP;
// Long enough for checks on loopback under the fake clock; failures end far sooner.
constexpr int64_t kConnectLimitMs = 10000;

bool BothConnected(IceEndpoint* a, IceEndpoint* b) {
  return a->channel->GetIceTransportState() == IceTransportState::kConnected &&
         b->channel->GetIceTransportState() == IceTransportState::kConnected;
}

// Sends one packet each way and checks that it arrives.
void ExpectDataFlows(IceHarness& h, IceEndpoint* a, IceEndpoint* b) {
  h.Run([&] {
    EXPECT_EQ(a->channel->SendPacket("ping-from-a", 11, PacketOptions(), 0), 11);
    EXPECT_EQ(b->channel->SendPacket("ping-from-b", 11, PacketOptions(), 0), 11);
  });
  EXPECT_GE(h.AdvanceUntil([&] { return !a->received.empty() && !b->received.empty(); }, 1000),
            0);
  h.Run([&] {
    ASSERT_FALSE(a->received.empty());
    ASSERT_FALSE(b->received.empty());
    EXPECT_EQ(a->received.back(), "ping-from-b");
    EXPECT_EQ(b->received.back(), "ping-from-a");
  });
}

struct RoleCase {
  IceRole a;
  IceRole b;
  bool renomination;
  bool conflict;
};

class IceRolesTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(IceRolesTest, ConnectsOnLoopback) {
  const RoleCase& c = GetParam();
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", c.a, c.renomination, kUdpOnly);
  IceEndpoint* b = h.AddEndpoint("bbbb", c.b, c.renomination, kUdpOnly);
  h.Run([&] {
    EXPECT_EQ(a->channel->SendPacket("x", 1, PacketOptions(), 0), -1);
    EXPECT_EQ(a->channel->GetError(), ENOTCONN);
    EXPECT_EQ(a->channel->GetIceTransportState(), IceTransportState::kNew);
  });
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil([&] { return BothConnected(a, b); }, kConnectLimitMs), 0);
  h.Run([&] {
    EXPECT_EQ(a->role_conflicts + b->role_conflicts > 0, c.conflict);
    EXPECT_NE(a->channel->GetIceRole(), b->channel->GetIceRole());
    ASSERT_TRUE(a->channel->GetSelectedCandidatePair());
    ASSERT_TRUE(b->channel->GetSelectedCandidatePair());
    // Each side's selected pair is the mirror of the other's.
    EXPECT_EQ(a->channel->GetSelectedCandidatePair()->remote_candidate().address().port(),
              b->channel->GetSelectedCandidatePair()->local_candidate().address().port());
    EXPECT_TRUE(a->channel->writable());
    EXPECT_TRUE(b->channel->receiving());
    ASSERT_TRUE(a->channel->network_route());
    EXPECT_TRUE(a->channel->network_route()->connected);
    EXPECT_EQ(a->channel->network_route()->local.adapter_type, ADAPTER_TYPE_LOOPBACK);
  });
  ExpectDataFlows(h, a, b);
}

INSTANTIATE_TEST_SUITE_P(
    AllRoles, IceRolesTest,
    ::testing::Values(RoleCase{ICEROLE_CONTROLLING, ICEROLE_CONTROLLED, false, false},
                      RoleCase{ICEROLE_CONTROLLED, ICEROLE_CONTROLLING, false, false},
                      RoleCase{ICEROLE_CONTROLLING, ICEROLE_CONTROLLED, true, false},
                      RoleCase{ICEROLE_CONTROLLED, ICEROLE_CONTROLLING, true, false},
                      RoleCase{ICEROLE_CONTROLLING, ICEROLE_CONTROLLING, true, true},
                      RoleCase{ICEROLE_CONTROLLED, ICEROLE_CONTROLLED, false, true}));

TEST(IceRoleConflictTest, LowerTiebreakerIsToldToSwitch) {
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kUdpOnly);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLING, false, kUdpOnly);
  h.Run([&] {
    a->channel->SetIceTiebreaker(1);
    b->channel->SetIceTiebreaker(2);
    // Nobody switches: the conflict stays and keeps being reported.
    a->flip_role_on_conflict = false;
    b->flip_role_on_conflict = false;
  });
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil([&] { return a->role_conflicts > 0; }, kConnectLimitMs), 0);
  h.AdvanceUntil([] { return false; }, 500);
  h.Run([&] {
    // RFC 8445 7.3.1.1: the higher tie-breaker keeps its role and answers 487.
    EXPECT_GT(a->role_conflicts, 0);
    EXPECT_EQ(b->role_conflicts, 0);
    EXPECT_NE(a->channel->GetIceTransportState(), IceTransportState::kConnected);
  });
}

TEST(IceRenominationTest, ControlledSideFollowsRenomination) {
  IceHarness h;
  const uint32_t flags = kUdpOnly | PORTALLOCATOR_ENABLE_IPV6;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, true, flags);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, true, flags);
  // At first A knows only B's IPv4 candidate.
  h.Run([&] {
    b->candidate_filter = [](const Candidate& c) { return c.address().family() == AF_INET; };
    a->candidate_filter = [](const Candidate& c) { return c.address().family() == AF_INET; };
  });
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil([&] { return BothConnected(a, b); }, kConnectLimitMs), 0);
  uint32_t first_nomination = 0;
  ASSERT_GE(h.AdvanceUntil([&] {
              const Connection* s = b->channel->selected_connection();
              return s && s->remote_nomination() > 0;
            }, kConnectLimitMs),
            0);
  h.Run([&] {
    first_nomination = b->channel->selected_connection()->remote_nomination();
    EXPECT_EQ(b->channel->selected_connection()->local_candidate().address().family(), AF_INET);
  });
  // Then the IPv6 candidates arrive; their pair ranks higher, so A renominates.
  h.Run([&] {
    for (const Candidate& c : b->gathered) {
      if (c.address().family() == AF_INET6) a->channel->AddRemoteCandidate(c);
    }
    for (const Candidate& c : a->gathered) {
      if (c.address().family() == AF_INET6) b->channel->AddRemoteCandidate(c);
    }
  });
  ASSERT_GE(h.AdvanceUntil([&] {
              const Connection* s = b->channel->selected_connection();
              return s && s->local_candidate().address().family() == AF_INET6;
            }, kConnectLimitMs),
            0);
  h.Run([&] {
    const Connection* s = b->channel->selected_connection();
    EXPECT_GT(s->remote_nomination(), first_nomination);
    EXPECT_EQ(a->channel->selected_connection()->remote_candidate().address().family(), AF_INET6);
  });
  ExpectDataFlows(h, a, b);
}

// A private call hands a side the peer's candidates (and the peer's checks) before the peer's
// credentials. Once those arrive, the first check goes out at once: the periodic check that
// found nothing to ping must not make it wait out another interval.
TEST(IceCheckPacingTest, LateCredentialsAreCheckedAtOnce) {
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kUdpOnly);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, false, kUdpOnly);
  // As in a candidate line: no credentials travel with the candidate.
  b->candidate_transform = [](const Candidate& c) {
    Candidate bare = c;
    bare.set_username("");
    bare.set_password("");
    return bare;
  };
  h.Run([&] {
    a->peer = b;
    b->peer = a;
    b->channel->SetRemoteIceParameters(a->parameters);
    a->channel->MaybeStartGathering();
    b->channel->MaybeStartGathering();
  });
  // Just past the first periodic check on `a` that had nothing it could ping.
  h.AdvanceUntil([] { return false; }, 48, 1);
  h.Run([&] {
    EXPECT_FALSE(a->channel->writable());
    a->channel->SetRemoteIceParameters(b->parameters);
  });
  // Without the prompt check, the first one waits for the next periodic round, 48 ms on.
  const int64_t writable = h.AdvanceUntil([&] { return a->channel->writable(); }, 1000, 1);
  ASSERT_GE(writable, 0);
  EXPECT_LT(writable, 10);
  EXPECT_GE(h.AdvanceUntil([&] { return BothConnected(a, b); }, kConnectLimitMs), 0);
}

// The controlling peer `old_peer`, connected to `b`, is replaced by a new ICE session
// `new_peer` (a server that answers a rejoin with a new session: new credentials, new
// candidates) while the old session still runs.
class IceRestartTest : public ::testing::Test {
 protected:
  // Returns once `b` has selected a pair of the new session.
  void RestartToNewSession() {
    h.Connect(old_peer, b);
    ASSERT_GE(h.AdvanceUntil([&] { return BothConnected(old_peer, b); }, kConnectLimitMs), 0);
    new_peer = h.AddEndpoint("cccc", ICEROLE_CONTROLLING, false, kUdpOnly);
    h.Run([&] {
      new_peer->peer = b;
      new_peer->channel->SetRemoteIceParameters(b->parameters);
      b->channel->SetRemoteIceParameters(new_peer->parameters);
      EXPECT_TRUE(b->channel->writable());
      for (const Candidate& c : b->gathered) new_peer->channel->AddRemoteCandidate(c);
      new_peer->channel->MaybeStartGathering();
    });
    ASSERT_GE(h.AdvanceUntil([&] { return OnNewSession(); }, kConnectLimitMs), 0);
  }
  bool OfOldSession(const Candidate& c) const {
    return c.username() == old_peer->parameters.ufrag;
  }

  bool OnNewSession() const {
    const Connection* selected = b->channel->selected_connection();
    return selected && selected->remote_candidate().username() == new_peer->parameters.ufrag;
  }

  IceHarness h;
  IceEndpoint* old_peer = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kUdpOnly);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, false, kUdpOnly);
  IceEndpoint* new_peer = nullptr;
};

// How the new session of a peer that kept its address makes itself known to `b`.
struct SameAddressCase {
  const char* name;
  // `b` gets the new session's candidate (at the old address), or learns of it from its checks.
  bool candidate_signalled;
  // `b` has the new session's credentials before its checks arrive, or only once they have
  // been answered.
  bool credentials_first;
};

void PrintTo(const SameAddressCase& c, std::ostream* os) { *os << c.name; }

class IceRestartAtTheSameAddressTest : public IceRestartTest,
                                       public ::testing::WithParamInterface<SameAddressCase> {};

// The peer restarts ICE and keeps its address: its old session ends, and the new one (new
// credentials) checks from the same port, as a server whose address stays while its sessions
// change. The pair to that address becomes a pair of the new session, checked with its
// credentials, whether the new session's candidate or its checks come first; the new session's
// checks are answered, also those that come before its credentials. `b` then carries data with
// the new session over the old address, and nothing of the old session is left.
TEST_P(IceRestartAtTheSameAddressTest, MovesToTheNewSessionAtTheOldAddress) {
  const SameAddressCase& c = GetParam();
  h.Connect(old_peer, b);
  ASSERT_GE(h.AdvanceUntil([&] { return BothConnected(old_peer, b); }, kConnectLimitMs), 0);
  const SocketAddress address =
      h.Run([&] { return b->channel->selected_connection()->remote_candidate().address(); });
  h.DestroyEndpoint(old_peer);
  new_peer = h.AddEndpoint("cccc", ICEROLE_CONTROLLING, false, kUdpOnly);
  h.Run([&] {
    ASSERT_TRUE(new_peer->allocator->SetPortRange(address.port(), address.port()));
    new_peer->peer = c.candidate_signalled ? b : nullptr;
    new_peer->channel->SetRemoteIceParameters(b->parameters);
    for (const Candidate& candidate : b->gathered) new_peer->channel->AddRemoteCandidate(candidate);
    if (c.credentials_first) b->channel->SetRemoteIceParameters(new_peer->parameters);
    new_peer->channel->MaybeStartGathering();
  });
  if (!c.credentials_first) {
    ASSERT_GE(h.AdvanceUntil([&] { return new_peer->channel->writable(); }, kConnectLimitMs), 0)
        << "the new session's checks are not answered before its credentials arrive";
    h.Run([&] {
      EXPECT_FALSE(OnNewSession());
      b->channel->SetRemoteIceParameters(new_peer->parameters);
    });
  }
  ASSERT_GE(h.AdvanceUntil([&] { return OnNewSession(); }, kConnectLimitMs), 0);
  h.Run([&] {
    ASSERT_EQ(new_peer->gathered.at(0).address(), address);
    EXPECT_EQ(b->channel->selected_connection()->remote_candidate().address(), address);
    EXPECT_TRUE(b->channel->writable());
    for (const Connection* pair : b->channel->connections()) {
      EXPECT_FALSE(OfOldSession(pair->remote_candidate())) << pair->ToString();
    }
    for (const Candidate& remote : b->channel->remote_candidates()) {
      EXPECT_FALSE(OfOldSession(remote)) << remote.address().ToString();
    }
  });
  ExpectDataFlows(h, new_peer, b);
}

INSTANTIATE_TEST_SUITE_P(
    BothOrders, IceRestartAtTheSameAddressTest,
    ::testing::Values(SameAddressCase{"CandidateFirst", true, true},
                      SameAddressCase{"ChecksOnly", false, true},
                      SameAddressCase{"ChecksBeforeCredentials", false, false},
                      SameAddressCase{"CandidateAndChecksBeforeCredentials", true, false}),
    [](const ::testing::TestParamInfo<SameAddressCase>& info) { return info.param.name; });

// The controlled side moves to the new session's pair as soon as it works, and data go there;
// until then the old pair carries them.
TEST_F(IceRestartTest, ControlledSideMovesToThePeersNewSession) {
  ASSERT_NO_FATAL_FAILURE(RestartToNewSession());
  h.Run([&] {
    EXPECT_EQ(old_peer->channel->GetIceTransportState(), IceTransportState::kConnected);
    EXPECT_TRUE(b->channel->writable());
  });
  ExpectDataFlows(h, new_peer, b);
}

// Once a pair of the new session works, the earlier session's pairs and candidates are dropped
// and its checks go unanswered (RFC 8445: the earlier check lists are discarded once the new ones
// succeed). The new session lost afterwards, the transport fails rather than falling back to the
// earlier session, which is still up and checking, and which no longer hears from this side.
TEST_F(IceRestartTest, TheEarlierSessionIsDroppedOnceTheNewOneWorks) {
  ASSERT_NO_FATAL_FAILURE(RestartToNewSession());
  const auto expect_nothing_of_old_session = [&] {
    for (const Connection* c : b->channel->connections()) {
      EXPECT_FALSE(OfOldSession(c->remote_candidate())) << c->ToString();
    }
    for (const Candidate& c : b->channel->remote_candidates()) {
      EXPECT_FALSE(OfOldSession(c)) << c.address().ToString();
    }
  };
  h.Run(expect_nothing_of_old_session);

  h.DestroyEndpoint(new_peer);
  bool fell_back = false;
  const int64_t failed = h.AdvanceUntil(
      [&] {
        const Connection* selected = b->channel->selected_connection();
        fell_back |= selected && OfOldSession(selected->remote_candidate());
        return fell_back || b->channel->GetIceTransportState() == IceTransportState::kFailed;
      },
      30000, 50);
  EXPECT_FALSE(fell_back);
  EXPECT_GE(failed, 0);
  h.Run([&] {
    EXPECT_FALSE(b->channel->writable());
    EXPECT_NE(old_peer->channel->GetIceTransportState(), IceTransportState::kConnected);
    expect_nothing_of_old_session();
  });
}

TEST(IceTimeoutTest, DeadPathLeavesConnected) {
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, 0);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, false, 0);
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil([&] { return BothConnected(a, b); }, kConnectLimitMs), 0);
  // Let the pair become stable first.
  h.AdvanceUntil([] { return false; }, 3000, 50);
  ASSERT_EQ(h.State(a), IceTransportState::kConnected);
  h.DestroyEndpoint(b);

  const int64_t not_receiving =
      h.AdvanceUntil([&] { return !a->channel->receiving(); }, 10000, 50);
  EXPECT_GE(not_receiving, 2000);
  EXPECT_LE(not_receiving, 3500);
  const int64_t disconnected = h.AdvanceUntil(
      [&] { return a->channel->GetIceTransportState() == IceTransportState::kDisconnected; },
      20000, 50);
  EXPECT_GE(not_receiving + disconnected, 4000);
  EXPECT_LE(not_receiving + disconnected, 8000);
  h.Run([&] { EXPECT_FALSE(a->channel->writable()); });
  const int64_t failed = h.AdvanceUntil(
      [&] { return a->channel->GetIceTransportState() == IceTransportState::kFailed; }, 30000,
      100);
  ASSERT_GE(failed, 0);
  EXPECT_LE(not_receiving + disconnected + failed, 20000);
  h.Run([&] {
    EXPECT_EQ(a->channel->SendPacket("x", 1, PacketOptions(), 0), -1);
  });
}

TEST(IceCandidatesTest, HostNameCandidateIsResolved) {
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kUdpOnly);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, false, kUdpOnly);
  // B's candidates reach A under the name "localhost".
  h.Run([&] {
    b->candidate_filter = [&](const Candidate& c) {
      Candidate named = c;
      named.set_address(SocketAddress("localhost", c.address().port()));
      a->channel->AddRemoteCandidate(named);
      return false;
    };
  });
  h.Connect(a, b);
  // The name resolves on a helper thread; until then the pair may use what B's checks taught.
  ASSERT_GE(h.AdvanceUntil([&] {
              return BothConnected(a, b) &&
                     !a->channel->selected_connection()->remote_candidate().is_prflx();
            }, kConnectLimitMs),
            0);
  h.Run([&] {
    const Candidate& remote = a->channel->selected_connection()->remote_candidate();
    EXPECT_EQ(remote.address().hostname(), "localhost");
    EXPECT_TRUE(remote.address().IsLoopbackIP());
  });
}

// Each remote candidate is paired with every local one and checked: a peer that signals more
// than a channel can use gets the rest ignored, with a log line.
TEST(IceCandidatesTest, RemoteCandidatesAreBounded) {
  constexpr size_t kMaxRemoteCandidates = 64;
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kUdpOnly);
  LogCapture log(LS_WARNING);
  h.Run([&] {
    for (int i = 0; i < 1000; ++i) {
      Candidate remote;
      remote.set_component(1);
      remote.set_protocol("udp");
      remote.set_address(SocketAddress("127.0.0.1", 20000 + i));
      remote.set_type(IceCandidateType::kHost);
      remote.set_priority(1000);
      a->channel->AddRemoteCandidate(remote);
    }
    EXPECT_EQ(a->channel->remote_candidates().size(), kMaxRemoteCandidates);
  });
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged |= line.text.find("Ignored a remote candidate") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(IceCandidatesTest, TcpOnlyConnects) {
  IceHarness h;
  const uint32_t tcp_only = PORTALLOCATOR_DISABLE_UDP;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, tcp_only);
  IceEndpoint* b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, false, tcp_only);
  h.Connect(a, b);
  ASSERT_GE(h.AdvanceUntil([&] { return BothConnected(a, b); }, kConnectLimitMs), 0);
  h.Run([&] {
    EXPECT_EQ(a->channel->selected_connection()->local_candidate().protocol(), "tcp");
    EXPECT_EQ(a->gathered.size(), 1u);
    EXPECT_EQ(a->gathered[0].tcptype(), "passive");
  });
  ExpectDataFlows(h, a, b);
}

TEST(IceTransportWithPointerTest, HandsOutTheTransportUntilCleared) {
  IceHarness h;
  IceEndpoint* a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, false, kUdpOnly);
  h.Run([&] {
    auto holder = make_ref_counted<IceTransportWithPointer>(a->channel.get());
    scoped_refptr<IceTransportInterface> copy = holder;
    EXPECT_EQ(copy->internal(), a->channel.get());
    holder->Clear();
    EXPECT_EQ(copy->internal(), nullptr);
  });
}

}  // namespace
}  // namespace webrtc

/*
 * Drives a single Connection with STUN messages built by hand, without sockets. RecordingPort
 * stores what the connection sends; the fixture reads it back with LastSent and plays the peer
 * with Receive, which feeds signed bytes into the connection. Time comes from a fake clock, so
 * timeouts are exact. The port and its connection live on the fixture's thread, and tests reach
 * them through Run, which blocks until the work is done.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/fake_clock.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/p2p/connection.h"
#include "kit/p2p/port.h"

namespace webrtc {
namespace {

// A check is addressed as "receiver:sender" and signed with the receiver's password. Outgoing
// checks thus carry "rufr:lufr" under kRemotePwd, and incoming ones "lufr:rufr" under kLocalPwd. A
// response uses the same key as its request.
constexpr char kLocalUfrag[] = "lufr";
constexpr char kLocalPwd[] = "local-password-0123456789";
constexpr char kRemoteUfrag[] = "rufr";
constexpr char kRemotePwd[] = "remote-password-012345678";

// A port of the application's own making: no socket, it keeps what it is asked to send. It is
// what a custom relay port looks like to the kit.
class RecordingPort : public Port {
 public:
  RecordingPort(const PortParametersRef& args) : Port(args, IceCandidateType::kHost) {}
  // Done here and not left to the base class, because by the time the base destructor runs, `sent`
  // and this class's overrides are gone.
  ~RecordingPort() override { DestroyAllConnections(); }

  void Announce(const SocketAddress& address) {
    AddAddress(address, address, SocketAddress(), UDP_PROTOCOL_NAME, "", "",
               IceCandidateType::kHost, ICE_TYPE_PREFERENCE_HOST, 0, "", true);
  }
  bool SupportsProtocol(std::string_view protocol) const override { return protocol == "udp"; }
  void PrepareAddress() override {}
  // The 0 is the index of the local candidate to pair with, so Announce has to run first. The port
  // owns the connection; the caller gets a plain pointer that is valid only while the port keeps
  // it.
  Connection* CreateConnection(const Candidate& remote, CandidateOrigin) override {
    return AddOrReplaceConnection(std::make_unique<ProxyConnection>(this, 0, remote));
  }
  int SetOption(Socket::Option, int) override { return 0; }
  int GetOption(Socket::Option, int*) override { return -1; }
  int GetError() override { return 0; }
  ProtocolType GetProtocol() const override { return PROTO_UDP; }
  // The bytes are copied, since the caller's buffer need not outlive the call. Returning the full
  // size reports a complete send.
  int SendTo(const void* data, size_t size, const SocketAddress& address, const PacketOptions&,
             bool) override {
    const auto* p = static_cast<const uint8_t*>(data);
    sent.push_back({StunBytes(p, p + size), address});
    return static_cast<int>(size);
  }

  struct Sent {
    StunBytes bytes;
    SocketAddress to;
  };
  std::vector<Sent> sent;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // The clock leaves zero before the thread starts. On the thread the order matters too: the port
  // points to the network, and the connection needs the candidate that Announce adds.
  void SetUp() override {
    clock_.SetTime(Timestamp::Seconds(1000));
    thread_->Start();
    thread_->BlockingCall([this] {
      network_ = std::make_unique<Network>("lo", "lo", GetLoopbackIP(AF_INET), 8,
                                           ADAPTER_TYPE_LOOPBACK);
      network_->AddIP(GetLoopbackIP(AF_INET));
      port_ = std::make_unique<RecordingPort>(
          PortParametersRef{&env_, thread_.get(), nullptr, network_.get(), kLocalUfrag, kLocalPwd});
      port_->SetIceRole(ICEROLE_CONTROLLING);
      port_->SetIceTiebreaker(42);
      port_->Announce(SocketAddress("127.0.0.1", 1000));
      Candidate remote(1, "udp", remote_address_, 1234, kRemoteUfrag, kRemotePwd,
                       IceCandidateType::kHost, 0, "1");
      connection_ = port_->CreateConnection(remote, CandidateOrigin::ORIGIN_MESSAGE);
    });
  }
  // The port goes away on its own thread, which must still be running for that. connection_
  // dangles from here on.
  void TearDown() override {
    thread_->BlockingCall([this] { port_.reset(); });
    thread_->Stop();
  }
  template <typename F>
  auto Run(F&& fn) {
    return thread_->BlockingCall(std::forward<F>(fn));
  }
  // The empty call returns only after the thread has reached it, which gives tasks that the new
  // time made due a chance to run before the test looks at the state.
  void Advance(int ms) {
    clock_.AdvanceTime(TimeDelta::Millis(ms));
    thread_->BlockingCall([] {});
  }
  // The last STUN message the port sent.
  StunMessage LastSent() {
    // Needs at least one recorded packet, and the last one must be valid STUN: neither back() nor
    // the dereference is checked.
    return Run([this] {
      const StunBytes& b = port_->sent.back().bytes;
      return *StunMessage::Parse(b.data(), b.size());
    });
  }
  // Signs the message with `key` and delivers it as if it came from the remote address. Capturing
  // `bytes` by reference works because Run blocks until the packet has been handled.
  void Receive(const StunMessage& message, std::string_view key) {
    const StunBytes bytes = message.Write(key, true);
    Run([&] {
      connection_->OnReadPacket(ReceivedIpPacket(bytes, remote_address_, std::nullopt));
    });
  }
  // Pings, and answers the ping as the peer would.
  void PingAndAnswer() {
    // The response is matched to its ping by transaction id, so the id is taken from the packet
    // just sent. No fake time passes in between.
    Run([this] { connection_->Ping(TimeMillis()); });
    StunMessage response(STUN_BINDING_RESPONSE, LastSent().transaction_id());
    response.AddAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, SocketAddress("127.0.0.1", 1000));
    Receive(response, kRemotePwd);
  }

  // Members are built in this order and destroyed in reverse, so the fake clock is in place before
  // the thread exists and outlasts it.
  ScopedFakeClock clock_;
  Environment env_ = CreateEnvironment();
  std::unique_ptr<Thread> thread_ = Thread::Create();
  std::unique_ptr<Network> network_;
  std::unique_ptr<RecordingPort> port_;
  Connection* connection_ = nullptr;
  const SocketAddress remote_address_{"127.0.0.1", 2000};
};

TEST_F(ConnectionTest, CheckCarriesIceAttributes) {
  Run([this] {
    connection_->set_use_candidate_attr(true);
    connection_->set_nomination(3);
    connection_->Ping(TimeMillis());
  });
  const StunMessage ping = LastSent();
  EXPECT_EQ(ping.type(), STUN_BINDING_REQUEST);
  EXPECT_EQ(ping.GetString(STUN_ATTR_USERNAME), "rufr:lufr");
  EXPECT_EQ(ping.GetUInt64(STUN_ATTR_ICE_CONTROLLING), 42u);
  EXPECT_TRUE(ping.Has(STUN_ATTR_USE_CANDIDATE));
  EXPECT_EQ(ping.GetUInt32(STUN_ATTR_NOMINATION), 3u);
  EXPECT_TRUE(ping.Has(STUN_ATTR_FINGERPRINT));
  EXPECT_TRUE(ping.ValidateMessageIntegrity(kRemotePwd));
  // Peer-reflexive type preference with the local candidate's lower 24 bits.
  const uint32_t local = Run([this] { return connection_->local_candidate().priority(); });
  EXPECT_EQ(ping.GetUInt32(STUN_ATTR_PRIORITY),
            (uint32_t{ICE_TYPE_PREFERENCE_PRFLX} << 24) | (local & 0xFFFFFF));
  EXPECT_EQ(Run([this] { return port_->sent.back().to; }), remote_address_);
}

// After one answered ping, the loop samples the state every 100 ms and notes the first moment of
// each change. A value still at -1 means the change never came. The ping goes out before
// UpdateState, so a check due at that instant is already counted.
TEST_F(ConnectionTest, WritableThenUnreliableThenTimedOut) {
  EXPECT_EQ(Run([this] { return connection_->write_state(); }), Connection::STATE_WRITE_INIT);
  PingAndAnswer();
  EXPECT_TRUE(Run([this] { return connection_->writable() && connection_->receiving(); }));
  // Nothing answers from now on; a check a second, as for a selected pair.
  int64_t unreliable_at = -1;
  int64_t not_receiving_at = -1;
  int64_t timed_out_at = -1;
  for (int ms = 0; ms <= 20000; ms += 100) {
    Run([&] {
      if (ms % 1000 == 0) connection_->Ping(TimeMillis());
      connection_->UpdateState(TimeMillis());
      if (not_receiving_at < 0 && !connection_->receiving()) not_receiving_at = ms;
      if (unreliable_at < 0 && connection_->write_state() == Connection::STATE_WRITE_UNRELIABLE) {
        unreliable_at = ms;
      }
      if (timed_out_at < 0 && !connection_->active()) timed_out_at = ms;
    });
    Advance(100);
  }
  // The last packet came at 0. At 2500 ms the connection still counts as receiving, and the next
  // sample, 2600, is the first that does not.
  EXPECT_EQ(not_receiving_at, 2600);
  // Five unanswered checks and five seconds since the first one.
  EXPECT_EQ(unreliable_at, 5000);
  // Fifteen seconds without a response.
  EXPECT_EQ(timed_out_at, 15000);
}

TEST_F(ConnectionTest, AnswersChecksAndTakesNomination) {
  // The check below claims the controlling role, so this side must be controlled, or the role
  // conflict rules would come into play.
  Run([this] { port_->SetIceRole(ICEROLE_CONTROLLED); });
  int nominated = 0;
  Run([&] { connection_->SignalNominated.AddReceiver(&nominated, [&](Connection*) { ++nominated; }); });
  StunMessage check(STUN_BINDING_REQUEST);
  check.AddString(STUN_ATTR_USERNAME, "lufr:rufr");
  check.AddUInt64(STUN_ATTR_ICE_CONTROLLING, 7);
  check.AddFlag(STUN_ATTR_USE_CANDIDATE);
  check.AddUInt32(STUN_ATTR_NOMINATION, 5);
  Receive(check, kLocalPwd);
  Run([&] {
    ASSERT_GE(port_->sent.size(), 1u);
    // The response is the first thing sent; a triggered check follows it.
    const StunBytes& b = port_->sent.front().bytes;
    auto response = StunMessage::Parse(b.data(), b.size());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type(), STUN_BINDING_RESPONSE);
    EXPECT_EQ(response->transaction_id(), check.transaction_id());
    // The mapped address tells the peer where its check was seen to come from, here the remote
    // address that Receive uses.
    EXPECT_EQ(response->GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS), remote_address_);
    EXPECT_TRUE(response->ValidateMessageIntegrity(kLocalPwd));
    EXPECT_EQ(port_->sent.size(), 2u);
    EXPECT_TRUE(connection_->nominated());
    EXPECT_EQ(connection_->remote_nomination(), 5u);
    EXPECT_TRUE(connection_->receiving());
    EXPECT_EQ(nominated, 1);
  });
  // A lower nomination value changes nothing.
  StunMessage older(STUN_BINDING_REQUEST);
  // Correctly signed and accepted, but its nomination value 4 is below the 5 already taken. The
  // stored value must stay and the signal must not fire a second time.
  older.AddString(STUN_ATTR_USERNAME, "lufr:rufr");
  older.AddUInt64(STUN_ATTR_ICE_CONTROLLING, 7);
  older.AddUInt32(STUN_ATTR_NOMINATION, 4);
  Receive(older, kLocalPwd);
  Run([&] {
    EXPECT_EQ(connection_->remote_nomination(), 5u);
    EXPECT_EQ(nominated, 1);
  });
}

// The cases break one thing each: the key, the local half of the username, then the remote half.
// The check claims the controlled role, opposite to the port's, so no role conflict can hide the
// expected error. A refused check must not make the connection count as receiving.
TEST_F(ConnectionTest, RejectsChecksWithBadCredentials) {
  struct Case {
    const char* username;
    const char* key;
    int expected_error;
  };
  const Case cases[] = {
      {"lufr:rufr", "wrong-password-0123456789", STUN_ERROR_UNAUTHORIZED},
      {"xxxx:rufr", kLocalPwd, STUN_ERROR_UNAUTHORIZED},
      {"lufr:zzzz", kLocalPwd, STUN_ERROR_UNAUTHORIZED},
  };
  for (const Case& c : cases) {
    // Cleared so that LastSent can't pick up the reply to the previous case.
    Run([this] { port_->sent.clear(); });
    StunMessage check(STUN_BINDING_REQUEST);
    check.AddString(STUN_ATTR_USERNAME, c.username);
    check.AddUInt64(STUN_ATTR_ICE_CONTROLLED, 7);
    Receive(check, c.key);
    const StunMessage reply = LastSent();
    EXPECT_EQ(reply.type(), STUN_BINDING_ERROR_RESPONSE) << c.username;
    EXPECT_EQ(reply.GetErrorCode()->first, c.expected_error) << c.username;
    EXPECT_FALSE(Run([this] { return connection_->receiving(); })) << c.username;
  }
}

// Only equal roles conflict, and the side with the larger or equal tie-breaker ends up
// controlling. With both controlling, 42 against 41 or 42 keeps the role and refuses the check,
// while 43 makes this side switch and accept. With both controlled it is reversed: 41 or 42 makes
// this side switch, and 43 gets the check refused.
TEST_F(ConnectionTest, RoleConflictRules) {
  // RFC 8445 7.3.1.1, with this side's tie-breaker 42.
  struct Case {
    IceRole role;
    uint16_t attribute;
    uint64_t remote_tiebreaker;
    bool accepted;
    bool told_to_switch;
  };
  const Case cases[] = {
      {ICEROLE_CONTROLLING, STUN_ATTR_ICE_CONTROLLING, 41, false, false},
      {ICEROLE_CONTROLLING, STUN_ATTR_ICE_CONTROLLING, 42, false, false},
      {ICEROLE_CONTROLLING, STUN_ATTR_ICE_CONTROLLING, 43, true, true},
      {ICEROLE_CONTROLLING, STUN_ATTR_ICE_CONTROLLED, 43, true, false},
      {ICEROLE_CONTROLLED, STUN_ATTR_ICE_CONTROLLED, 41, true, true},
      {ICEROLE_CONTROLLED, STUN_ATTR_ICE_CONTROLLED, 42, true, true},
      {ICEROLE_CONTROLLED, STUN_ATTR_ICE_CONTROLLED, 43, false, false},
      {ICEROLE_CONTROLLED, STUN_ATTR_ICE_CONTROLLING, 1, true, false},
  };
  for (const Case& c : cases) {
    Run([&] {
      port_->SetIceRole(c.role);
      int conflicts = 0;
      // The receiver just counts and leaves the role alone, so the signal is observed apart from
      // any switch.
      port_->SignalRoleConflict.AddReceiver(&conflicts, [&](Port*) { ++conflicts; });
      StunMessage check(STUN_BINDING_REQUEST);
      check.AddUInt64(c.attribute, c.remote_tiebreaker);
      EXPECT_EQ(port_->MaybeIceRoleConflict(remote_address_, check), c.accepted)
          << c.role << " " << c.attribute << " " << c.remote_tiebreaker;
      EXPECT_EQ(conflicts > 0, c.told_to_switch)
          << c.role << " " << c.attribute << " " << c.remote_tiebreaker;
      // `conflicts` lives for one case only; a receiver left registered would write to a dead
      // variable in the next.
      port_->SignalRoleConflict.RemoveReceivers(&conflicts);
    });
  }
}

// The first 487 makes the handler switch the port to controlled. The second answers a check that
// was also sent as controlling, a role the port no longer has, so it must not raise the signal
// again; otherwise the role could flip back and forth.
TEST_F(ConnectionTest, RoleConflictErrorSwitchesOnlyOnce) {
  int conflicts = 0;
  Run([&] {
    port_->SignalRoleConflict.AddReceiver(&conflicts, [&](Port* p) {
      ++conflicts;
      p->SetIceRole(ICEROLE_CONTROLLED);
    });
    // Both pings leave before either is answered, which is what puts two stale-role errors in
    // flight.
    connection_->Ping(TimeMillis());
    connection_->Ping(TimeMillis() + 1);
  });
  // Both checks were sent as controlling; both come back 487.
  const std::vector<std::string> ids = Run([this] {
    std::vector<std::string> out;
    for (const auto& s : port_->sent) out.push_back(StunMessage::Parse(s.bytes.data(), s.bytes.size())->transaction_id());
    return out;
  });
  for (const std::string& id : ids) {
    StunMessage error(STUN_BINDING_ERROR_RESPONSE, id);
    error.AddErrorCode(STUN_ERROR_ROLE_CONFLICT, kStunErrorReasonRoleConflict);
    Receive(error, kRemotePwd);
  }
  EXPECT_EQ(conflicts, 1);
}

}  // namespace
}  // namespace webrtc

// A candidate pair: one local candidate of a Port and one remote candidate. It runs the
// connectivity checks of the pair (RFC 8445 7.2) and tracks whether the pair is writable and
// receiving.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/net/async_packet_socket.h"
#include "kit/net/callback_list.h"
#include "kit/p2p/candidate.h"
#include "kit/p2p/stun_request.h"

namespace webrtc {

class Port;

// Time-outs of one pair, in milliseconds.
struct ConnectionTimeouts {
  // Not receiving once nothing arrived for this long.
  int receiving_timeout = 2500;
  // A writable pair turns unreliable after this many unanswered checks over this long.
  int unwritable_min_checks = 5;
  int unwritable_timeout = 5000;
  // An unreliable (or never writable) pair is given up after this long without a response.
  int write_timeout = 15000;
  // A check that gets no response within this long counts as failed.
  int check_response_timeout = 5000;
};

class Connection {
 public:
  enum WriteState {
    STATE_WRITABLE = 0,
    STATE_WRITE_UNRELIABLE = 1,
    STATE_WRITE_INIT = 2,
    STATE_WRITE_TIMEOUT = 3,
  };

  Connection(Port* port, const Candidate& remote_candidate, size_t local_candidate_index = 0);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint32_t id() const { return id_; }
  Port* port() const { return port_; }
  const Candidate& local_candidate() const;
  const Candidate& remote_candidate() const { return remote_candidate_; }
  // Updates the remote candidate's password and generation (credentials learnt later).
  void set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  // A signalled candidate takes the place of the peer-reflexive one learnt from a check.
  void ReplacePeerReflexiveCandidate(const Candidate& signalled);
  // The peer restarted ICE and kept this pair's remote address: the pair now belongs to the
  // session of `remote` (the same address and protocol, that session's credentials) and starts
  // over as a pair never checked. What it learnt of the earlier session (its write state, the
  // responses, the nominations, the checks under way) says nothing of the new one.
  void StartOverWithRemoteSession(const Candidate& remote);

  // What becomes of a Binding request at this pair that names another of the peer's ICE
  // sessions than the pair's own (the peer restarted ICE at this address).
  enum class OtherSessionCheck {
    // Refused with 401, as a check with wrong credentials.
    kRefuse,
    // Not answered: a session given up.
    kDrop,
    // Answered, the pair left as it is: a session whose credentials are not known yet.
    kAnswer,
    // The handler has moved the pair to that session (StartOverWithRemoteSession): the check is
    // handled as one of the pair's own.
    kTakeOver,
  };
  using OtherSessionCheckHandler = std::function<OtherSessionCheck(
      Connection* connection, const StunMessage& request, const std::string& remote_ufrag)>;
  // Without a handler such a check is refused.
  void set_other_session_check_handler(OtherSessionCheckHandler handler) {
    other_session_check_ = std::move(handler);
  }

  // Sends application data on this pair; bytes sent or -1.
  virtual int Send(const void* data, size_t size, const PacketOptions& options) = 0;
  virtual int GetError() = 0;

  WriteState write_state() const { return write_state_; }
  bool writable() const { return write_state_ == STATE_WRITABLE; }
  bool receiving() const { return receiving_; }
  bool connected() const { return connected_; }
  // Not given up: still worth checking.
  bool active() const { return write_state_ != STATE_WRITE_TIMEOUT; }
  bool weak() const { return !(writable() && receiving() && connected()); }
  int rtt() const { return rtt_ms_; }
  int64_t last_ping_sent() const { return last_ping_sent_ms_; }
  int64_t last_ping_received() const { return last_ping_received_ms_; }
  int64_t last_ping_response_received() const { return last_ping_response_received_ms_; }
  int64_t last_data_received() const { return last_data_received_ms_; }
  int64_t last_received() const;
  int num_pings_sent() const { return num_pings_sent_; }
  // Responses received on this pair so far (for "stable").
  int num_ping_responses() const { return num_ping_responses_; }
  bool presume_writable() const { return presume_writable_; }
  void set_presume_writable(bool presume) { presume_writable_ = presume; }
  // Writable, or presumed so (relay to relay with the matching setting, before any check).
  bool ReadyToSend() const;

  // RFC 8445 6.1.2.3 pair priority for the given role of this side.
  uint64_t priority() const;

  // Nomination, as controlling side: checks carry USE-CANDIDATE while set.
  bool use_candidate_attr() const { return use_candidate_attr_; }
  void set_use_candidate_attr(bool enable) { use_candidate_attr_ = enable; }
  // Renomination, as controlling side: checks carry this NOMINATION value until acknowledged.
  uint32_t nomination() const { return nomination_; }
  void set_nomination(uint32_t value) { nomination_ = value; }
  uint32_t acked_nomination() const { return acked_nomination_; }
  // As controlled side: the highest NOMINATION received, and whether USE-CANDIDATE arrived.
  uint32_t remote_nomination() const { return remote_nomination_; }
  bool nominated() const { return nominated_ || remote_nomination_ > 0; }

  void set_timeouts(const ConnectionTimeouts& timeouts) { timeouts_ = timeouts; }
  const ConnectionTimeouts& timeouts() const { return timeouts_; }

  // Sends a connectivity check now.
  void Ping(int64_t now_ms);
  // Time-driven state: receiving, unreliable, timed out.
  void UpdateState(int64_t now_ms);
  // A packet that arrived on this pair.
  void OnReadPacket(const ReceivedIpPacket& packet);
  // A Binding request for this pair (also the first one from an unknown address).
  void HandleStunBindingRequest(const StunMessage& request);
  void OnReadyToSend();
  // Marks the pair given up (the channel prunes it).
  void FailAndPrune();
  std::string ToString() const;

  CallbackList<Connection*> SignalStateChange;
  CallbackList<Connection*, const ReceivedIpPacket&> SignalReadPacket;
  CallbackList<Connection*> SignalReadyToSend;
  // A check arrived that nominates this pair (controlled side).
  CallbackList<Connection*> SignalNominated;
  CallbackList<Connection*> SignalDestroyed;

 protected:
  void set_connected(bool connected);
  void set_write_state(WriteState state);
  // For subclasses whose transport reports the remote's sends differently.
  void ReceivedData(int64_t now_ms) { last_data_received_ms_ = now_ms; }

 private:
  struct SentPing {
    std::string id;
    int64_t sent_ms;
    uint32_t nomination;
  };

  void SendStunBytes(const StunBytes& bytes);
  void OnPingResponse(StunRequest* request, const StunMessage& response);
  void OnPingErrorResponse(StunRequest* request, const StunMessage& response);
  void SendBindingResponse(const StunMessage& request);
  void UpdateReceiving(int64_t now_ms);

  Port* port_;
  size_t local_candidate_index_;
  Candidate remote_candidate_;
  uint32_t id_;
  WriteState write_state_ = STATE_WRITE_INIT;
  bool receiving_ = false;
  bool connected_ = true;
  bool presume_writable_ = false;
  int rtt_ms_ = 3000;
  int rtt_samples_ = 0;
  int64_t created_ms_;
  int64_t last_ping_sent_ms_ = 0;
  int64_t last_ping_received_ms_ = 0;
  int64_t last_ping_response_received_ms_ = 0;
  int64_t last_data_received_ms_ = 0;
  int num_pings_sent_ = 0;
  int num_ping_responses_ = 0;
  std::vector<SentPing> pings_since_last_response_;
  bool use_candidate_attr_ = false;
  uint32_t nomination_ = 0;
  uint32_t acked_nomination_ = 0;
  uint32_t remote_nomination_ = 0;
  bool nominated_ = false;
  ConnectionTimeouts timeouts_;
  OtherSessionCheckHandler other_session_check_;
  StunRequestManager requests_;
};

// The ordinary connection: data goes out through the port to the remote address.
class ProxyConnection : public Connection {
 public:
  ProxyConnection(Port* port, size_t index, const Candidate& remote_candidate);
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  int GetError() override { return error_; }

 private:
  int error_ = 0;
};

}  // namespace webrtc

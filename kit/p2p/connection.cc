/*
 * Runs the connectivity checks of one candidate pair and derives its state from them. Ping builds
 * a signed request and hands it to requests_, which sends it through SendStunBytes and the port.
 * Incoming packets enter at OnReadPacket, which passes data on, answers the peer's requests and
 * gives responses to requests_, from where they reach OnPingResponse or OnPingErrorResponse. Those
 * handlers and the time-driven UpdateState share the list of unanswered checks and the timestamps,
 * and they change the write state. UpdateState has to be called regularly, since silence alone
 * triggers nothing.
 */
#include "kit/p2p/connection.h"

#include <algorithm>
#include <atomic>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/p2p/port.h"

namespace webrtc {
namespace {

// Recent checks remembered for matching acknowledged nominations.
constexpr size_t kMaxRememberedPings = 32;

// Ids start at 1 and are shared by the whole process; the atomic keeps them distinct when pairs
// are created on several threads.
uint32_t NextConnectionId() {
  static std::atomic<uint32_t> next{1};
  return next++;
}

// With a single send, final_wait_ms is the whole time a check waits for its response.
StunRetransmitPolicy CheckPolicy(int response_timeout_ms) {
  // A check is sent once; the scheduler sends the next one.
  StunRetransmitPolicy policy;
  policy.max_sends = 1;
  policy.final_wait_ms = response_timeout_ms;
  return policy;
}

}  // namespace

// The default time-outs are enough here, because Ping sets the policy again from timeouts_ before
// each send. The lambda may capture this, since requests_ is a member and goes away with the pair.
Connection::Connection(Port* port, const Candidate& remote_candidate, size_t local_candidate_index)
    : port_(port),
      local_candidate_index_(local_candidate_index),
      remote_candidate_(remote_candidate),
      id_(NextConnectionId()),
      created_ms_(TimeMillis()),
      requests_(
          port->thread(), [this](const StunBytes& bytes, StunRequest*) { SendStunBytes(bytes); },
          CheckPolicy(ConnectionTimeouts().check_response_timeout)) {}

Connection::~Connection() = default;

// Looked up in the port on each call and returned by reference, so the port must outlive the pair
// and keep this entry at its index.
const Candidate& Connection::local_candidate() const {
  return port_->Candidates()[local_candidate_index_];
}

// Ping sends nothing while either value is empty, so this is what lets checks begin on a pair
// created without credentials.
void Connection::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  remote_candidate_.set_username(ufrag);
  remote_candidate_.set_password(pwd);
}

// Credentials already known fill the gaps of the signalled candidate. The check state is not
// touched, so a pair that became writable under the peer-reflexive candidate stays writable.
void Connection::ReplacePeerReflexiveCandidate(const Candidate& signalled) {
  if (!remote_candidate_.is_prflx()) return;
  Candidate updated = signalled;
  if (updated.password().empty()) updated.set_password(remote_candidate_.password());
  if (updated.username().empty()) updated.set_username(remote_candidate_.username());
  remote_candidate_ = updated;
}

void Connection::StartOverWithRemoteSession(const Candidate& remote) {
  remote_candidate_ = remote;
  // Must happen on a restart: a late response to an earlier check would otherwise reach
  // OnPingResponse and make the new pair writable.
  requests_.Clear();
  pings_since_last_response_.clear();
  // The starting guess again. With rtt_samples_ at 0, the next measurement replaces it instead of
  // being averaged in.
  rtt_ms_ = 3000;
  rtt_samples_ = 0;
  // Its time-outs count from here, as for a new pair.
  created_ms_ = TimeMillis();
  last_ping_sent_ms_ = 0;
  last_ping_response_received_ms_ = 0;
  num_pings_sent_ = 0;
  num_ping_responses_ = 0;
  use_candidate_attr_ = false;
  nomination_ = 0;
  acked_nomination_ = 0;
  remote_nomination_ = 0;
  nominated_ = false;
  // Comes last, so that listeners of SignalStateChange find the other fields already reset.
  set_write_state(STATE_WRITE_INIT);
}

// Zero means nothing has arrived yet, which UpdateReceiving tests for.
int64_t Connection::last_received() const {
  return std::max({last_data_received_ms_, last_ping_received_ms_,
                   last_ping_response_received_ms_});
}

// The presumption counts only in the initial state; a pair that turned unreliable or timed out is
// not ready, even if presumed writable.
bool Connection::ReadyToSend() const {
  return writable() || (presume_writable_ && write_state_ == STATE_WRITE_INIT);
}

// g is the controlling side's priority and d the controlled side's. The swap puts them in that
// order on both peers, so both compute the same value. For g = 200 and d = 100 it is (100 << 32) +
// 401; the other way round it ends in 400.
uint64_t Connection::priority() const {
  uint32_t g = local_candidate().priority();
  uint32_t d = remote_candidate_.priority();
  if (port_->GetIceRole() != ICEROLE_CONTROLLING) std::swap(g, d);
  return (uint64_t{std::min(g, d)} << 32) + 2 * uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

void Connection::Ping(int64_t now_ms) {
  if (remote_candidate_.password().empty() || remote_candidate_.username().empty()) return;
  StunMessage request(STUN_BINDING_REQUEST);
  // The receiver's fragment comes first and ours second. The request is keyed with the peer's
  // password, which the peer can verify.
  request.AddString(STUN_ATTR_USERNAME,
                    remote_candidate_.username() + ":" + port_->username_fragment());
  const bool controlling = port_->GetIceRole() == ICEROLE_CONTROLLING;
  // OnPingErrorResponse later reads this attribute to learn which role the check was sent with.
  request.AddUInt64(controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED,
                    port_->IceTiebreaker());
  uint32_t nomination = 0;
  if (controlling) {
    if (use_candidate_attr_) request.AddFlag(STUN_ATTR_USE_CANDIDATE);
    // The value is repeated in each check until a response acknowledges it: with nomination_ 3 and
    // acked_nomination_ 2 the check carries 3, and once 3 is acknowledged it is left out.
    if (nomination_ != 0 && nomination_ != acked_nomination_) {
      nomination = nomination_;
      request.AddUInt32(STUN_ATTR_NOMINATION, nomination);
    }
  }
  // The priority a peer-reflexive candidate learnt from this check would get.
  const int type_preference = local_candidate().protocol() == TCP_PROTOCOL_NAME
                                  ? ICE_TYPE_PREFERENCE_PRFLX_TCP
                                  : ICE_TYPE_PREFERENCE_PRFLX;
  // Keeps the local preference and component bits and swaps the type byte: a local priority of
  // 0x7EFFFFFF is sent as 0x6EFFFFFF over UDP.
  request.AddUInt32(STUN_ATTR_PRIORITY, (static_cast<uint32_t>(type_preference) << 24) |
                                            (local_candidate().priority() & 0x00FFFFFF));
  auto stun_request = std::make_unique<StunRequest>(std::move(request), remote_candidate_.password());
  stun_request->on_response = [this](StunRequest* r, const StunMessage& m) { OnPingResponse(r, m); };
  stun_request->on_error_response = [this](StunRequest* r, const StunMessage& m) {
    OnPingErrorResponse(r, m);
  };
  // UpdateState measures the silence from the front entry. A response to a dropped check still
  // makes the pair writable, but no longer acknowledges the nomination it carried.
  if (pings_since_last_response_.size() >= kMaxRememberedPings) {
    // Keep the first (it dates the silence) and drop the next oldest.
    pings_since_last_response_.erase(pings_since_last_response_.begin() + 1);
  }
  // Recorded before the request is moved into Send, as its id cannot be read from the pointer
  // afterwards.
  pings_since_last_response_.push_back({stun_request->id(), now_ms, nomination});
  last_ping_sent_ms_ = now_ms;
  ++num_pings_sent_;
  requests_.set_policy(CheckPolicy(timeouts_.check_response_timeout));
  requests_.Send(std::move(stun_request));
}

// Used for both checks and responses. The last argument is false here, while ProxyConnection::Send
// passes true for application data.
void Connection::SendStunBytes(const StunBytes& bytes) {
  PacketOptions options;
  options.dscp = port_->StunDscpValue();
  port_->SendTo(bytes.data(), bytes.size(), remote_candidate_.address(), options, false);
}

void Connection::OnPingResponse(StunRequest* request, const StunMessage&) {
  const int64_t now = TimeMillis();
  const int sample = request->Elapsed(now);
  // The first sample replaces the starting 3000 and later ones weigh a quarter: 80 ms, then 120
  // ms, gives (3 * 80 + 120) / 4 = 90.
  rtt_ms_ = rtt_samples_ == 0 ? sample : (3 * rtt_ms_ + sample) / 4;
  ++rtt_samples_;
  // The maximum keeps a late response to an older check from lowering the acknowledged value.
  for (const SentPing& ping : pings_since_last_response_) {
    if (ping.id == request->id()) acked_nomination_ = std::max(acked_nomination_, ping.nomination);
  }
  // One response ends the silence for all earlier checks. A later response to another of them
  // still refreshes the pair but finds no entry here, so it acknowledges no nomination.
  pings_since_last_response_.clear();
  last_ping_response_received_ms_ = now;
  ++num_ping_responses_;
  UpdateReceiving(now);
  set_write_state(STATE_WRITABLE);
}

// A response without an error code counts as code 0 and gives the pair up, as do errors other than
// a role conflict or 401.
void Connection::OnPingErrorResponse(StunRequest* request, const StunMessage& response) {
  const auto error = response.GetErrorCode();
  const int code = error ? error->first : 0;
  if (code == STUN_ERROR_ROLE_CONFLICT) {
    // RFC 8445 7.2.5.1: switch away from the role the check was sent with, unless that
    // happened already (a conflict seen from both directions must not switch twice).
    const bool sent_controlling = request->message().Has(STUN_ATTR_ICE_CONTROLLING);
    const bool is_controlling = port_->GetIceRole() == ICEROLE_CONTROLLING;
    if (sent_controlling == is_controlling) port_->SignalRoleConflict.Send(port_);
    return;
  }
  RTC_LOG(LS_WARNING) << ToString() << ": check failed with error " << code;
  // The pair survives a 401, but the check stays listed as unanswered, so UpdateState gives up in
  // the end if no check succeeds.
  if (code == STUN_ERROR_UNAUTHORIZED) return;
  FailAndPrune();
}

void Connection::OnReadPacket(const ReceivedIpPacket& packet) {
  const int64_t now = TimeMillis();
  const uint8_t* data = packet.payload().data();
  const size_t size = packet.payload().size();
  // Data shows that the peer's packets arrive, not that ours do, so it counts for receiving and
  // leaves the write state alone.
  if (!IsStunMessage(data, size)) {
    last_data_received_ms_ = now;
    UpdateReceiving(now);
    SignalReadPacket.Send(this, packet);
    return;
  }
  std::unique_ptr<StunMessage> message;
  std::string remote_username;
  if (!port_->GetStunMessage(data, size, packet.source_address(), &message, &remote_username) ||
      !message) {
    return;
  }
  if (message->type() == STUN_BINDING_REQUEST) {
    bool answer_only = false;
    // Skipped while the pair has no remote username, as there is nothing to compare with yet.
    if (!remote_candidate_.username().empty() && remote_username != remote_candidate_.username()) {
      const OtherSessionCheck other = other_session_check_
                                          ? other_session_check_(this, *message, remote_username)
                                          : OtherSessionCheck::kRefuse;
      if (other == OtherSessionCheck::kDrop) return;
      if (other == OtherSessionCheck::kRefuse) {
        port_->SendBindingErrorResponse(*message, packet.source_address(), STUN_ERROR_UNAUTHORIZED,
                                        kStunErrorReasonUnauthorized);
        return;
      }
      answer_only = other == OtherSessionCheck::kAnswer;
    }
    // Tested before the request can nominate or refresh the pair, so a check with a conflicting
    // role has no effect beyond the error response. Requests of another session that were not
    // dropped or refused pass through here too.
    if (!port_->MaybeIceRoleConflict(packet.source_address(), *message)) {
      port_->SendBindingErrorResponse(*message, packet.source_address(),
                                      STUN_ERROR_ROLE_CONFLICT, kStunErrorReasonRoleConflict);
      return;
    }
    // Answers without touching the timestamps, so another session's checks do not keep this pair
    // receiving.
    if (answer_only) {
      SendBindingResponse(*message);
      return;
    }
    HandleStunBindingRequest(*message);
  } else if (message->type() == STUN_BINDING_INDICATION) {
    // An indication gets no response; it only keeps the pair receiving.
    last_ping_received_ms_ = now;
    UpdateReceiving(now);
  } else {
    requests_.CheckResponse(*message);
  }
}

void Connection::HandleStunBindingRequest(const StunMessage& request) {
  const int64_t now = TimeMillis();
  last_ping_received_ms_ = now;
  SendBindingResponse(request);
  UpdateReceiving(now);
  // Only the controlled side obeys nominations. USE-CANDIDATE counts once, while NOMINATION counts
  // whenever it rises: values 1, 3, 2 signal twice. A request carrying both signals once.
  if (port_->GetIceRole() == ICEROLE_CONTROLLED) {
    bool newly_nominated = false;
    if (request.Has(STUN_ATTR_USE_CANDIDATE) && !nominated_) {
      nominated_ = true;
      newly_nominated = true;
    }
    if (std::optional<uint32_t> nomination = request.GetUInt32(STUN_ATTR_NOMINATION);
        nomination && *nomination > remote_nomination_) {
      remote_nomination_ = *nomination;
      newly_nominated = true;
    }
    if (newly_nominated) SignalNominated.Send(this);
  }
  // A triggered check (RFC 8445 7.3.1.4): answer the peer's check with one of ours.
  if (!writable() && active() && now - last_ping_sent_ms_ > 0) Ping(now);
}

// Keyed with our own password, as the peer's check was; Ping uses the peer's password instead.
void Connection::SendBindingResponse(const StunMessage& request) {
  StunMessage response(STUN_BINDING_RESPONSE, request.transaction_id());
  response.AddAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, remote_candidate_.address());
  SendStunBytes(response.Write(port_->password(), true));
}

// Checks must be outstanding for the write state to change here, so a pair that was never checked
// does not time out.
void Connection::UpdateState(int64_t now_ms) {
  if (!pings_since_last_response_.empty()) {
    const size_t unanswered = pings_since_last_response_.size();
    const int64_t silent_ms = now_ms - pings_since_last_response_.front().sent_ms;
    const bool enough_failures =
        unanswered >= static_cast<size_t>(timeouts_.unwritable_min_checks);
    if (write_state_ == STATE_WRITABLE && enough_failures &&
        silent_ms >= timeouts_.unwritable_timeout) {
      RTC_LOG(LS_INFO) << ToString() << ": unwritable after " << unanswered << " checks";
      set_write_state(STATE_WRITE_UNRELIABLE);
    }
    // Without any response yet the creation time counts; the zero timestamp alone would make the
    // pair look overdue at once.
    const int64_t since_response =
        now_ms - std::max(last_ping_response_received_ms_, created_ms_);
    // With the defaults a pair that never worked is given up after 5 s, and one that had been
    // writable 15 s after its last response.
    const int give_up_ms = write_state_ == STATE_WRITE_INIT ? timeouts_.unwritable_timeout
                                                            : timeouts_.write_timeout;
    // Not an else branch: a writable pair marked unreliable just above can time out in the same
    // call if UpdateState ran late.
    if ((write_state_ == STATE_WRITE_UNRELIABLE || write_state_ == STATE_WRITE_INIT) &&
        enough_failures && silent_ms >= timeouts_.unwritable_timeout &&
        since_response >= give_up_ms) {
      RTC_LOG(LS_INFO) << ToString() << ": timed out";
      set_write_state(STATE_WRITE_TIMEOUT);
    }
  }
  UpdateReceiving(now_ms);
}

void Connection::UpdateReceiving(int64_t now_ms) {
  const int64_t last = last_received();
  // The limit is inclusive: with the default 2500, a packet at 10000 keeps the pair receiving
  // through 12500, and 12501 ends it.
  const bool receiving = last > 0 && now_ms - last <= timeouts_.receiving_timeout;
  if (receiving == receiving_) return;
  receiving_ = receiving;
  SignalStateChange.Send(this);
}

// The state is stored before the signal, so listeners read the new value, and setting the same
// state again signals nothing.
void Connection::set_write_state(WriteState state) {
  if (state == write_state_) return;
  write_state_ = state;
  SignalStateChange.Send(this);
}

void Connection::set_connected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  SignalStateChange.Send(this);
}

void Connection::OnReadyToSend() { SignalReadyToSend.Send(this); }

void Connection::FailAndPrune() {
  // Drops the checks under way first, so that a late response cannot make the pair writable again.
  requests_.Clear();
  set_write_state(STATE_WRITE_TIMEOUT);
}

std::string Connection::ToString() const {
  // Indexed by the value of WriteState, so the letters must stay in the order of the enumerators.
  static constexpr const char* kWriteStates[] = {"W", "w", "-", "x"};
  return "Conn[" + std::to_string(id_) + ":" + local_candidate().address().ToString() + "->" +
         remote_candidate_.address().ToString() + "|" + kWriteStates[write_state_] +
         (receiving_ ? "R" : "-") + "|" + std::to_string(rtt_ms_) + "]";
}

ProxyConnection::ProxyConnection(Port* port, size_t index, const Candidate& remote_candidate)
    : Connection(port, remote_candidate, index) {}

int ProxyConnection::Send(const void* data, size_t size, const PacketOptions& options) {
  const int sent = port()->SendTo(data, size, remote_candidate().address(), options, true);
  // Only a failed send updates error_; a later success leaves the old value, so read it right
  // after a negative result.
  if (sent < 0) error_ = port()->GetError();
  return sent;
}

}  // namespace webrtc

/*
 * Acts as a TURN client behind the ICE port interface: it obtains a relayed address from a server,
 * offers it as a relay candidate and carries packets between local connections and remote peers.
 * PrepareAddress leads to an Allocate, at once over UDP and after the connect over a stream; its
 * success sets STATE_READY, which connections, sends and renewals require. Delayed tasks then
 * renew the allocation and each peer's entry in entries_. All requests share realm_, nonce_ and
 * hash_, which UpdateNonce takes from error responses, so a refused request is built anew to pick
 * them up.
 */
#include "kit/p2p/turn_port.h"

#include <algorithm>
#include <cerrno>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/p2p/connection.h"

namespace webrtc {
namespace {

// Numbers in this range start with the bits 01 while STUN messages start with 00, which is how
// OnReadPacket tells the two apart. It holds 16384 channels; peers beyond that get a permission
// only.
constexpr uint16_t kFirstChannelNumber = 0x4000;
constexpr uint16_t kLastChannelNumber = 0x7FFF;
// Two bytes of channel number, then two of payload length, both big-endian.
constexpr size_t kChannelDataHeaderSize = 4;
constexpr size_t kMaxChannelDataLength = 0xFFFF;
// The IP protocol number of UDP, asked for as the transport of the relayed address.
constexpr uint8_t kUdpTransportProtocol = 17;
// Permissions live 5 minutes and channel bindings 10 (RFC 8656 9, 12). A peer's grants are
// renewed a minute before its permission ends, by one ChannelBind (or a CreatePermission for a
// peer without a channel), so a request lost on the way can be sent again before either lapses.
constexpr int64_t kPermissionLifetimeMs = 5 * 60 * 1000;
constexpr int64_t kChannelLifetimeMs = 10 * 60 * 1000;
// With a 5 minute permission, the next request is due 4 minutes after the last successful one was
// sent.
constexpr int64_t kEntryRefreshMarginMs = 60 * 1000;
// An allocation is refreshed this long before its lifetime ends; one granted for less than
// twice as long (servers may grant far less than the 10 minutes asked), halfway through, so a
// Refresh and its retransmissions still reach the server in time.
constexpr int64_t kRefreshMarginMs = 60 * 1000;
// A server that grants next to nothing (0 s) gets no Refresh without pause.
constexpr int64_t kMinRefreshDelayMs = 500;
// Retries of an Allocate after 401/438 before giving up.
constexpr int kMaxAllocateAttempts = 3;
// Retries of a Refresh, ChannelBind or CreatePermission with the nonce a 438 (or 401) brought.
// A server that calls every nonce stale would otherwise get a new request per answer, without end.
constexpr int kMaxNonceRetries = 3;
// A refresh that got no answer, or a server error (5xx), is sent again after 1 s, then 2, 4, 8
// and 16 s. One given up has already waited out its retransmissions (about 40 s over UDP), so
// the next try still falls within the minute of margin before the grant lapses.
constexpr int64_t kFirstRetryDelayMs = 1000;
constexpr int kMaxRetryDoublings = 4;

// Reported when there is no STUN error code to pass on, such as a failed lookup, a closed
// connection or a timeout.
constexpr int kErrorCodeServerError = 701;
constexpr int kErrorCodeFamily = 600;

// Reads two bytes without a bounds check; the caller must have checked the size.
uint16_t ReadChannelU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Takes the failures before this one: 0 gives 1000 ms, 3 gives 8000 ms, and 4 or more stay at
// 16000 ms, so the shift cannot overflow.
int64_t RetryDelayMs(int failures) {
  return kFirstRetryDelayMs << std::min(failures, kMaxRetryDoublings);
}

// A response without an error code counts as no server error, so it is not retried on that ground.
bool IsServerError(const StunMessage& error_response) {
  const auto error = error_response.GetErrorCode();
  return error && error->first >= 500 && error->first < 600;
}

// Ranks by the transport to the server, not by the relayed one, which is UDP in each case. Both
// TLS variants fall under the default.
int TypePreference(ProtocolType proto) {
  switch (proto) {
    case PROTO_UDP:
      return ICE_TYPE_PREFERENCE_RELAY_UDP;
    case PROTO_TCP:
      return ICE_TYPE_PREFERENCE_RELAY_TCP;
    default:
      return ICE_TYPE_PREFERENCE_RELAY_TLS;
  }
}

}  // namespace

// For a socket shared with other ports: it is not owned, its packets arrive through
// HandleIncomingPacket, and the port range is 0 because it exists already. The constructor
// dereferences the server address and config, hence the check.
std::unique_ptr<TurnPort> TurnPort::Create(const CreateRelayPortArgs& args,
                                           AsyncPacketSocket* socket) {
  if (!socket || !args.server_address || !args.config) return nullptr;
  return std::unique_ptr<TurnPort>(new TurnPort(args, socket, nullptr, 0, 0));
}

// For a port with a socket of its own, which CreateSocket opens later; the port range applies to
// UDP only.
std::unique_ptr<TurnPort> TurnPort::Create(const CreateRelayPortArgs& args, int min_port,
                                           int max_port) {
  if (!args.server_address || !args.config) return nullptr;
  return std::unique_ptr<TurnPort>(new TurnPort(args, nullptr, nullptr, min_port, max_port));
}

TurnPort::TurnPort(const CreateRelayPortArgs& args, AsyncPacketSocket* socket,
                   std::unique_ptr<AsyncPacketSocket> owned, int min_port, int max_port)
    : Port(PortParametersRef{args.env, args.network_thread, args.socket_factory, args.network,
                             args.username, args.password},
           IceCandidateType::kRelay, static_cast<uint16_t>(min_port),
           static_cast<uint16_t>(max_port), socket != nullptr),
      server_address_(*args.server_address),
      credentials_(args.config->credentials),
      server_priority_(args.relative_priority),
      socket_(socket),
      owned_socket_(std::move(owned)),
      requests_(args.network_thread,
                [this](const StunBytes& bytes, StunRequest*) {
                  // Uses socket_ as it is when the request goes out, since a port with its own
                  // socket has none yet at construction.
                  SendRaw(bytes.data(), bytes.size(), PacketOptions());
                }),
      next_channel_(kFirstChannelNumber) {
  tls_cert_policy_ = args.config->tls_cert_policy;
  turn_logging_id_ = args.config->turn_logging_id;
  // TCP and TLS already resend lost data, so requests over them need no retransmission schedule
  // like that of UDP.
  if (server_address_.proto != PROTO_UDP) requests_.set_policy(ReliableStunPolicy());
}

TurnPort::~TurnPort() {
  DestroyAllConnections();
  if (state_ == STATE_READY) {
    // Releases the allocation at once instead of letting it expire (RFC 8656 7).
    StunMessage refresh(TURN_REFRESH_REQUEST);
    refresh.AddUInt32(STUN_ATTR_LIFETIME, 0);
    AddCredentials(&refresh);
    // Written and sent directly instead of through requests_: the port is going away, so nobody is
    // left to take an answer or to retransmit.
    const StunBytes bytes = refresh.Write(hash_, true);
    SendRaw(bytes.data(), bytes.size(), PacketOptions());
  }
  // Pending requests hold callbacks that capture this port, so they are dropped before its members
  // go.
  requests_.Clear();
  // A shared socket needs no such step, because CreateSocket subscribes to the close event of its
  // own socket only.
  if (owned_socket_) owned_socket_->UnsubscribeCloseEvent(this);
}

std::string TurnPort::Url() const {
  return std::string("turn:") + server_address_.address.HostAsURIString() + ":" +
         server_address_.address.PortAsString() + "?transport=" +
         ProtoToString(server_address_.proto);
}

bool TurnPort::SupportsProtocol(std::string_view protocol) const {
  // The relayed transport is UDP whatever carries it to the server.
  return protocol == UDP_PROTOCOL_NAME;
}

// Compares address and port, so on a shared socket packets from other hosts, or from other ports
// of the server's host, are left to others.
bool TurnPort::CanHandleIncomingPacketsFrom(const SocketAddress& remote) const {
  return remote == server_address_.address;
}

// An entry reserves its number before the server has agreed to it, so the number is reported only
// while a successful bind is in force. 0 is free to mean none, as real numbers start at 0x4000.
uint16_t TurnPort::ChannelNumber(const SocketAddress& peer) const {
  auto it = entries_.find(peer);
  return it != entries_.end() && it->second.channel_expires_ms > TimeMillis() ? it->second.channel
                                                                              : 0;
}

// May run twice: for a host name it stops at ResolveServer, which calls it again with the address
// found. Each early failure goes through Fail, so the owner hears of it.
void TurnPort::PrepareAddress() {
  if (credentials_.username.empty() || credentials_.password.empty()) {
    Fail(STUN_ERROR_UNAUTHORIZED, "Missing TURN server credentials.");
    return;
  }
  if (server_address_.address.IsUnresolvedIP()) {
    ResolveServer();
    return;
  }
  if (Network() && server_address_.address.family() != Network()->family()) {
    Fail(kErrorCodeFamily, "IP address family does not match.");
    return;
  }
  // A shared socket is set already and is used as it stands.
  if (!socket_ && !CreateSocket()) {
    Fail(kErrorCodeServerError, "Failed to create TURN client socket.");
    return;
  }
  // Over TCP or TLS nothing can be sent yet; OnSocketConnect sends the Allocate once the stream is
  // up.
  if (server_address_.proto == PROTO_UDP) {
    state_ = STATE_CONNECTED;
    SendAllocate();
  }
}

void TurnPort::ResolveServer() {
  resolver_ = socket_factory()->CreateAsyncDnsResolver();
  resolver_->Start(server_address_.address, [this] {
    SocketAddress resolved;
    // The lookup must give an address of the network's family, or the check in PrepareAddress
    // would turn it down; without a network IPv4 is taken.
    const int family = Network() ? Network()->family() : AF_INET;
    if (resolver_->result().GetError() != 0 ||
        !resolver_->result().GetResolvedAddress(family, &resolved)) {
      Fail(kErrorCodeServerError, "TURN host lookup received error.");
      return;
    }
    // Replaces the name for good: sending and the source check on incoming packets both need the
    // numeric address.
    server_address_.address = resolved;
    PrepareAddress();
  });
}

// Opens the socket and hooks it up before any request is sent, so no answer can arrive unheard.
// Returns false with error_ set if the factory gives no socket.
bool TurnPort::CreateSocket() {
  const SocketAddress local(Network()->GetBestIP(), 0);
  if (server_address_.proto == PROTO_UDP) {
    owned_socket_ = socket_factory()->CreateUdpSocket(local, min_port(), max_port());
  } else {
    PacketSocketTcpOptions tcp_options;
    // A stream has no packet borders, and OnReadPacket expects one whole frame per call; this
    // option asks for a socket that cuts the stream into STUN and channel data frames.
    tcp_options.opts = PacketSocketFactory::OPT_STUN;
    if (server_address_.proto == PROTO_TLS || server_address_.proto == PROTO_SSLTCP) {
      tcp_options.opts |= PacketSocketFactory::OPT_TLS;
    }
    owned_socket_ = socket_factory()->CreateClientTcpSocket(local, server_address_.address,
                                                            tcp_options);
  }
  if (!owned_socket_) {
    error_ = -1;
    return false;
  }
  socket_ = owned_socket_.get();
  // Options set before the socket existed were only stored by SetOption and take effect here.
  for (const auto& [option, value] : options_) socket_->SetOption(option, value);
  socket_->RegisterReceivedPacketCallback(
      [this](AsyncPacketSocket* s, const ReceivedIpPacket& p) { OnReadPacket(s, p); });
  // Before the allocation stands the socket may be writable, but SendTo would still refuse
  // packets, so the signal is held back.
  socket_->SignalReadyToSend.AddReceiver(this, [this](AsyncPacketSocket*) {
    if (state_ == STATE_READY) OnReadyToSend();
  });
  socket_->SignalSentPacket.AddReceiver(
      this, [this](AsyncPacketSocket* s, const SentPacketInfo& sent) { OnSentPacket(s, sent); });
  if (server_address_.proto != PROTO_UDP) {
    socket_->SignalConnect.AddReceiver(this, [this](AsyncPacketSocket*) { OnSocketConnect(); });
    socket_->SubscribeCloseEvent(this, [this](AsyncPacketSocket*, int e) { OnSocketClose(e); });
  }
  return true;
}

void TurnPort::OnSocketConnect() {
  // A connect that comes in after Fail has set another state must not start an allocation.
  if (state_ != STATE_CONNECTING) return;
  state_ = STATE_CONNECTED;
  SendAllocate();
}

void TurnPort::OnSocketClose(int error) {
  RTC_LOG(LS_WARNING) << ToString() << ": connection with the TURN server closed: " << error;
  // Before the allocation was ready there is only a failed gathering to report. Afterwards the
  // candidate is already out, and as an allocation belongs to the connection that made it, every
  // connection over it fails.
  if (state_ != STATE_READY) {
    Fail(kErrorCodeServerError, "TURN server connection closed.");
    return;
  }
  state_ = STATE_DISCONNECTED;
  for (const auto& [address, connection] : connections()) connection->FailAndPrune();
}

void TurnPort::AddCredentials(StunMessage* message) const {
  // No realm is known until the server's first 401, so the first Allocate goes out without
  // credentials on purpose, to draw that challenge.
  if (realm_.empty()) return;
  message->AddString(STUN_ATTR_USERNAME, credentials_.username);
  message->AddString(STUN_ATTR_REALM, realm_);
  message->AddString(STUN_ATTR_NONCE, nonce_);
}

// Credentials are added at this point, so a retry must come with a fresh message to carry the new
// nonce. Callbacks receive the response alone, and on_timeout runs when no answer came at all.
void TurnPort::SendRequest(StunMessage message, std::function<void(const StunMessage&)> on_success,
                           std::function<void(const StunMessage&)> on_error,
                           std::function<void()> on_timeout) {
  AddCredentials(&message);
  auto request = std::make_unique<StunRequest>(std::move(message), realm_.empty() ? "" : hash_);
  request->destination = server_address_.address;
  request->on_response = [cb = std::move(on_success)](StunRequest*, const StunMessage& m) { cb(m); };
  request->on_error_response = [cb = std::move(on_error)](StunRequest*, const StunMessage& m) {
    cb(m);
  };
  const uint16_t type = request->message().type();
  request->on_timeout = [this, type, cb = std::move(on_timeout)](StunRequest*) {
    RTC_LOG(LS_WARNING) << ToString() << ": TURN request " << type << " timed out";
    cb();
  };
  requests_.Send(std::move(request));
}

// Returns true when the response brought something new to sign with, so that the same request is
// worth sending again. Callers must limit their retries themselves, as a server may send a new
// nonce each time.
bool TurnPort::UpdateNonce(const StunMessage& error_response) {
  const auto error = error_response.GetErrorCode();
  if (!error) return false;
  const std::optional<std::string> nonce = error_response.GetString(STUN_ATTR_NONCE);
  if (error->first == STUN_ERROR_UNAUTHORIZED) {
    const std::optional<std::string> realm = error_response.GetString(STUN_ATTR_REALM);
    // Without both there is nothing to build credentials from.
    if (!realm || !nonce) return false;
    // A 401 after credentials were sent means they are wrong: no retry with the same ones.
    if (!realm_.empty() && realm_ == *realm && nonce_ == *nonce) return false;
    // Reached on the first challenge and also on a later 401 with a different nonce, which gets
    // another try within the caller's limit.
    realm_ = *realm;
    nonce_ = *nonce;
    hash_ = ComputeStunCredentialHash(credentials_.username, realm_, credentials_.password);
    return true;
  }
  if (error->first == STUN_ERROR_STALE_NONCE && nonce) {
    nonce_ = *nonce;
    // The key is made of user name, realm and password, not the nonce, so it is computed again
    // only if the 438 names a realm.
    if (const std::optional<std::string> realm = error_response.GetString(STUN_ATTR_REALM)) {
      realm_ = *realm;
      hash_ = ComputeStunCredentialHash(credentials_.username, realm_, credentials_.password);
    }
    return true;
  }
  return false;
}

void TurnPort::SendAllocate() {
  // Counts the unsigned first Allocate too: of three attempts, at most two carry credentials.
  ++allocate_attempts_;
  StunMessage allocate(TURN_ALLOCATE_REQUEST);
  // One byte of protocol number and three reserved zero bytes.
  allocate.AddAttribute(STUN_ATTR_REQUESTED_TRANSPORT, {kUdpTransportProtocol, 0, 0, 0});
  // Lifetimes are counted from the sending, which is earlier than the grant, so the local expiry
  // falls before the server's and not after it.
  const int64_t sent_ms = TimeMillis();
  SendRequest(
      std::move(allocate), [this, sent_ms](const StunMessage& r) { OnAllocateSuccess(r, sent_ms); },
      [this](const StunMessage& r) { OnAllocateError(r); },
      [this] { Fail(kErrorCodeServerError, "TURN allocate request timed out."); });
}

void TurnPort::OnAllocateSuccess(const StunMessage& response, int64_t sent_ms) {
  const std::optional<SocketAddress> relayed = response.GetAddress(STUN_ATTR_XOR_RELAYED_ADDRESS);
  const std::optional<SocketAddress> mapped = response.GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
  if (!relayed) {
    Fail(kErrorCodeServerError, "TURN allocate response without a relayed address.");
    return;
  }
  relayed_address_ = *relayed;
  if (mapped) mapped_address_ = *mapped;
  // Set before AddAddress announces the candidate, because CreateConnection returns null in any
  // other state.
  state_ = STATE_READY;
  RTC_LOG(LS_INFO) << ToString() << ": TURN allocation ready at " << relayed_address_.ToString();
  // 600 s, the protocol's default, stands in when the response names no lifetime.
  const uint32_t lifetime_s = response.GetUInt32(STUN_ATTR_LIFETIME).value_or(600);
  allocation_expires_ms_ = sent_ms + int64_t{lifetime_s} * 1000;
  ScheduleRefresh(lifetime_s);
  // The relayed address is both address and base, and the mapped one is the related address. The
  // candidate's protocol is UDP, while the relay protocol names the transport to the server.
  AddAddress(relayed_address_, relayed_address_, mapped_address_, UDP_PROTOCOL_NAME,
             ProtoToString(server_address_.proto), "", IceCandidateType::kRelay,
             TypePreference(server_address_.proto), static_cast<uint32_t>(server_priority_),
             Url(), true);
}

void TurnPort::OnAllocateError(const StunMessage& response) {
  // The limit is tested first. With a wrong password and a new nonce in each 401, attempts 1 and 2
  // are followed by another Allocate; the third error finds 3 < 3 false and is reported with its
  // own code.
  if (allocate_attempts_ < kMaxAllocateAttempts && UpdateNonce(response)) {
    SendAllocate();
    return;
  }
  const auto error = response.GetErrorCode();
  Fail(error ? error->first : kErrorCodeServerError,
       error ? error->second : "TURN allocate request failed.");
}

void TurnPort::ScheduleRefresh(uint32_t lifetime_s) {
  const int64_t lifetime_ms = int64_t{lifetime_s} * 1000;
  // A grant of 600 s is refreshed after 540 s, one of 120 s after 60 s, one of 100 s after 50 s,
  // and one of 0 s after 500 ms.
  const int64_t delay_ms = std::max(kMinRefreshDelayMs, lifetime_ms >= 2 * kRefreshMarginMs
                                                            ? lifetime_ms - kRefreshMarginMs
                                                            : lifetime_ms / 2);
  // SafeTask drops the call if the port is gone by then.
  thread()->PostDelayedTask(SafeTask(safety(), [this, lifetime_s] { SendRefresh(lifetime_s, 0); }),
                            TimeDelta::Millis(delay_ms));
}

// Asks for the lifetime last granted. nonce_retries counts the nonces used up in this round and
// starts at 0 with each scheduled refresh.
void TurnPort::SendRefresh(uint32_t lifetime_s, int nonce_retries) {
  // The timer is not cancelled when the allocation is lost, so a late one ends here.
  if (state_ != STATE_READY) return;
  StunMessage refresh(TURN_REFRESH_REQUEST);
  refresh.AddUInt32(STUN_ATTR_LIFETIME, lifetime_s);
  const int64_t sent_ms = TimeMillis();
  SendRequest(
      std::move(refresh),
      [this, sent_ms](const StunMessage& r) {
        const uint32_t granted = r.GetUInt32(STUN_ATTR_LIFETIME).value_or(600);
        refresh_failures_ = 0;
        allocation_expires_ms_ = sent_ms + int64_t{granted} * 1000;
        ScheduleRefresh(granted);
      },
      [this, lifetime_s, nonce_retries](const StunMessage& r) {
        // A new nonce is tried at once and a 5xx after a pause. Anything else, such as 437 for an
        // allocation the server does not know, is final.
        if (nonce_retries < kMaxNonceRetries && UpdateNonce(r)) {
          SendRefresh(lifetime_s, nonce_retries + 1);
        } else if (IsServerError(r)) {
          RetryRefresh(lifetime_s, nonce_retries);
        } else {
          GiveUpAllocation("refresh refused");
        }
      },
      [this, lifetime_s, nonce_retries] { RetryRefresh(lifetime_s, nonce_retries); });
}

// Serves timeouts and 5xx answers alike. The nonce count is passed on, so a pause between tries
// does not reset it.
void TurnPort::RetryRefresh(uint32_t lifetime_s, int nonce_retries) {
  if (state_ != STATE_READY) return;
  // Past its end the server has dropped the allocation, whatever a late Refresh would say.
  if (TimeMillis() >= allocation_expires_ms_) {
    GiveUpAllocation("refresh unanswered until the allocation ran out");
    return;
  }
  thread()->PostDelayedTask(
      SafeTask(safety(),
               [this, lifetime_s, nonce_retries] { SendRefresh(lifetime_s, nonce_retries); }),
      TimeDelta::Millis(RetryDelayMs(refresh_failures_++)));
}

void TurnPort::GiveUpAllocation(std::string_view reason) {
  RTC_LOG(LS_WARNING) << ToString() << ": TURN allocation given up: " << reason;
  // From here on SendTo and CreateConnection refuse, and timers still pending for peers find the
  // state changed and stop.
  state_ = STATE_DISCONNECTED;
  for (const auto& [address, connection] : connections()) connection->FailAndPrune();
}

// Called for each new connection and each packet sent, so it returns early once the peer is
// wanted. A peer wanted again after a pause keeps its old channel number.
void TurnPort::WantEntry(const SocketAddress& peer) {
  Entry& entry = entries_[peer];
  if (entry.wanted) return;
  entry.wanted = true;
  if (entry.channel == 0 && !entry.channelless) {
    if (next_channel_ <= kLastChannelNumber) {
      entry.channel = next_channel_++;
    } else {
      entry.channelless = true;
    }
  }
  if (entry.in_flight) return;  // its end schedules the next refresh
  // For a peer that comes back with 200 s of permission left, the request waits 140 s; with a
  // minute or less, or none, it goes out now.
  const int64_t due_ms = entry.permission_expires_ms - kEntryRefreshMarginMs;
  if (due_ms > TimeMillis()) {
    ScheduleEntry(peer, due_ms - TimeMillis(), 0);
  } else {
    SendEntryRequest(peer, 0);
  }
}

void TurnPort::ScheduleEntry(const SocketAddress& peer, int64_t delay_ms, int nonce_retries) {
  // Each schedule takes a new number, and a task whose number is no longer current does nothing.
  // So a peer has one live timer at most, without cancelling tasks.
  const uint64_t timer = ++entries_[peer].timer;
  thread()->PostDelayedTask(SafeTask(safety(),
                                     [this, peer, timer, nonce_retries] {
                                       auto it = entries_.find(peer);
                                       if (it != entries_.end() && it->second.timer == timer) {
                                         SendEntryRequest(peer, nonce_retries);
                                       }
                                     }),
                            TimeDelta::Millis(delay_ms));
}

void TurnPort::SendEntryRequest(const SocketAddress& peer, int nonce_retries) {
  Entry& entry = entries_[peer];
  // Invalidates a timer still waiting, which would otherwise send a second request beside this
  // one.
  ++entry.timer;
  // With the allocation lost or no connection left for the peer, no renewal is sent and its grants
  // run out on the server.
  if (state_ != STATE_READY || !entry.wanted) return;
  const bool bind = !entry.channelless;
  StunMessage request(bind ? TURN_CHANNEL_BIND_REQUEST : TURN_CREATE_PERMISSION_REQUEST);
  // The number fills the upper 16 bits and the rest is reserved: 0x4001 is sent as 0x40010000.
  if (bind) request.AddUInt32(STUN_ATTR_CHANNEL_NUMBER, uint32_t{entry.channel} << 16);
  request.AddAddress(STUN_ATTR_XOR_PEER_ADDRESS, peer);
  const int64_t sent_ms = TimeMillis();
  entry.in_flight = true;
  SendRequest(
      std::move(request),
      [this, peer, bind, sent_ms](const StunMessage&) {
        Entry& e = entries_[peer];
        e.in_flight = false;
        e.failures = 0;
        // A ChannelBind also renews the permission. Sent at second 0, it gives a permission until
        // 300 and a channel until 600, and the next request is due at 240.
        e.permission_expires_ms = sent_ms + kPermissionLifetimeMs;
        if (bind) e.channel_expires_ms = sent_ms + kChannelLifetimeMs;
        // The peer may have lost its connection while the request was under way; then the renewals
        // end here.
        if (state_ == STATE_READY && e.wanted) {
          const int64_t due_ms = e.permission_expires_ms - kEntryRefreshMarginMs;
          ScheduleEntry(peer, std::max<int64_t>(0, due_ms - TimeMillis()), 0);
        }
      },
      [this, peer, bind, nonce_retries](const StunMessage& r) {
        OnEntryError(peer, bind, nonce_retries, r);
      },
      [this, peer, nonce_retries] { RetryEntry(peer, nonce_retries); });
}

// Tries the remedies in order: a new nonce at once, a pause after a 5xx, then a plain permission
// if a channel was refused. A refused permission has no further remedy, so no request follows.
void TurnPort::OnEntryError(const SocketAddress& peer, bool bind, int nonce_retries,
                            const StunMessage& response) {
  Entry& entry = entries_[peer];
  entry.in_flight = false;
  if (nonce_retries < kMaxNonceRetries && UpdateNonce(response)) {
    SendEntryRequest(peer, nonce_retries + 1);
    return;
  }
  if (IsServerError(response)) {
    RetryEntry(peer, nonce_retries);
    return;
  }
  const auto error = response.GetErrorCode();
  RTC_LOG(LS_WARNING) << ToString() << ": TURN " << (bind ? "channel bind" : "permission")
                      << " for " << peer.ToString() << " refused: " << (error ? error->first : 0);
  if (!bind) return;
  // The peer stays reachable through Send indications under a permission of its own.
  entry.channelless = true;
  // Makes SendTo switch to Send indications at once. The number itself stays in the entry, so
  // channel data still arriving under it finds its peer.
  entry.channel_expires_ms = 0;
  entry.failures = 0;
  SendEntryRequest(peer, 0);
}

// Failures add up over timeouts and 5xx answers until a request succeeds, so the pauses grow from
// 1 s to 16 s.
void TurnPort::RetryEntry(const SocketAddress& peer, int nonce_retries) {
  Entry& entry = entries_[peer];
  entry.in_flight = false;
  if (state_ != STATE_READY || !entry.wanted) return;
  ScheduleEntry(peer, RetryDelayMs(entry.failures++), nonce_retries);
}

// Looks for entries without a connection instead of using the argument, since another connection
// may still serve the same address. The entry itself stays, with its channel number and expiry
// times.
void TurnPort::HandleConnectionDestroyed(Connection*) {
  for (auto& [peer, entry] : entries_) {
    if (entry.wanted && !GetConnection(peer)) {
      entry.wanted = false;
      // Outdates the pending timer, so no renewal goes out for the peer.
      ++entry.timer;
    }
  }
}

void TurnPort::Fail(int code, std::string_view reason) {
  RTC_LOG(LS_WARNING) << ToString() << ": TURN allocation failed: " << code << " " << reason;
  const SocketAddress local = socket_ ? socket_->GetLocalAddress() : SocketAddress();
  SendCandidateError(IceCandidateErrorEvent(local.HostAsURIString(), local.port(), Url(), code,
                                            reason));
  // The state changes before the owner is told, so that code run by ReportPortError finds the port
  // already disconnected.
  state_ = STATE_DISCONNECTED;
  ReportPortError();
}

Connection* TurnPort::CreateConnection(const Candidate& remote_candidate, CandidateOrigin) {
  if (state_ != STATE_READY || Candidates().empty()) return nullptr;
  if (!SupportsProtocol(remote_candidate.protocol())) return nullptr;
  // A relayed address reaches peers of its own family only, so an IPv4 one makes no connection to
  // an IPv6 candidate.
  if (remote_candidate.address().family() != relayed_address_.family()) return nullptr;
  Connection* connection =
      AddOrReplaceConnection(std::make_unique<ProxyConnection>(this, 0, remote_candidate));
  // Starts the bind right away instead of with the first packet, so the permission may already be
  // there when checks begin.
  WantEntry(remote_candidate.address());
  return connection;
}

int TurnPort::SetOption(Socket::Option option, int value) {
  // Kept even when a socket exists, and the only effect when there is none yet: CreateSocket
  // applies it later.
  options_[option] = value;
  return socket_ ? socket_->SetOption(option, value) : 0;
}

int TurnPort::GetOption(Socket::Option option, int* value) {
  if (socket_) return socket_->GetOption(option, value);
  auto it = options_.find(option);
  if (it == options_.end()) return -1;
  *value = it->second;
  return 0;
}

int TurnPort::SendRaw(const void* data, size_t size, const PacketOptions& options) {
  if (!socket_) {
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = socket_->SendTo(data, size, server_address_.address, options);
  // error_ is written on failure only, so it means something only right after a result of -1.
  if (sent < 0) error_ = socket_->GetError();
  return sent;
}

// Wraps the packet as channel data when a channel is in force, else as a Send indication. The
// result is the caller's size without the framing, or -1 with error_ set.
int TurnPort::SendTo(const void* data, size_t size, const SocketAddress& address,
                     const PacketOptions& options, bool) {
  if (state_ != STATE_READY) {
    error_ = ENOTCONN;
    return -1;
  }
  // Also covers addresses without a connection, which would otherwise have no permission on the
  // server.
  WantEntry(address);
  const Entry& entry = entries_[address];
  StunBytes frame;
  PacketOptions modified = options;
  // A channel that lapsed (its refresh unanswered) carries nothing; a Send indication still
  // reaches the peer while the permission holds.
  if (entry.channel_expires_ms > TimeMillis()) {
    if (size > kMaxChannelDataLength) {
      error_ = EMSGSIZE;
      return -1;
    }
    frame.reserve(kChannelDataHeaderSize + size);
    // Twelve bytes on channel 0x4001 start with 40 01 00 0C.
    frame.push_back(static_cast<uint8_t>(entry.channel >> 8));
    frame.push_back(static_cast<uint8_t>(entry.channel));
    frame.push_back(static_cast<uint8_t>(size >> 8));
    frame.push_back(static_cast<uint8_t>(size));
    const auto* p = static_cast<const uint8_t*>(data);
    frame.insert(frame.end(), p, p + size);
  } else {
    StunMessage indication(TURN_SEND_INDICATION);
    indication.AddAddress(STUN_ATTR_XOR_PEER_ADDRESS, address);
    const auto* p = static_cast<const uint8_t*>(data);
    indication.AddAttribute(STUN_ATTR_DATA, StunBytes(p, p + size));
    // Indications get no answer, so they carry no credentials and bypass requests_.
    frame = indication.Write({}, false);
    if (frame.empty()) {  // too large for the indication's length fields
      error_ = EMSGSIZE;
      return -1;
    }
  }
  // Channel data adds 4 bytes. An indication to an IPv4 peer adds 36 plus padding: 20 of STUN
  // header, 12 of peer address and 4 of data header.
  modified.info_signaled_after_sent.turn_overhead_bytes = frame.size() - size;
  const int sent = SendRaw(frame.data(), frame.size(), modified);
  return sent < 0 ? -1 : static_cast<int>(size);
}

// Entry point for a shared socket. False leaves the packet to the socket's other users; true means
// it was taken, even if its content is then dropped.
bool TurnPort::HandleIncomingPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet) {
  if (socket != socket_ || !CanHandleIncomingPacketsFrom(packet.source_address())) return false;
  OnReadPacket(socket, packet);
  return true;
}

void TurnPort::OnReadPacket(AsyncPacketSocket*, const ReceivedIpPacket& packet) {
  // Repeated here because packets of an owned socket come straight from its callback, without the
  // check in HandleIncomingPacket.
  if (!CanHandleIncomingPacketsFrom(packet.source_address())) return;
  const uint8_t* data = packet.payload().data();
  const size_t size = packet.payload().size();
  if (size >= kChannelDataHeaderSize && (data[0] & 0xC0) == 0x40) {
    const uint16_t channel = ReadChannelU16(data);
    const size_t length = ReadChannelU16(data + 2);
    // A frame shorter than its length field says is dropped; bytes beyond that length, such as
    // padding, are ignored.
    if (size - kChannelDataHeaderSize < length) return;
    for (const auto& [peer, entry] : entries_) {
      // Expiry plays no part on the way in: data is delivered even if the channel has lapsed by
      // the local clock. Data on an unknown channel is dropped.
      if (entry.channel == channel) {
        DeliverFromPeer(data + kChannelDataHeaderSize, length, peer, packet);
        return;
      }
    }
    return;
  }
  std::optional<StunMessage> message = StunMessage::Parse(data, size);
  if (!message) return;
  if (message->type() == TURN_DATA_INDICATION) {
    const std::optional<SocketAddress> peer = message->GetAddress(STUN_ATTR_XOR_PEER_ADDRESS);
    const StunBytes* payload = message->Find(STUN_ATTR_DATA);
    if (peer && payload) DeliverFromPeer(payload->data(), payload->size(), *peer, packet);
    return;
  }
  // Matches the response to its pending request and so runs the callbacks handed to SendRequest.
  requests_.CheckResponse(*message);
}

void TurnPort::DeliverFromPeer(const uint8_t* data, size_t size, const SocketAddress& peer,
                               const ReceivedIpPacket& packet) {
  // The peer's address replaces the server's as the source, so Port handles the packet as if it
  // had come directly from the peer. UDP is given because that is how the peer reached the relay.
  Port::OnReadPacket(ReceivedIpPacket(std::span<const uint8_t>(data, size), peer,
                                      packet.arrival_time()),
                     PROTO_UDP);
}

}  // namespace webrtc

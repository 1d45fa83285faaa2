// A TURN client port (RFC 8656) over UDP or TCP: allocates a relayed address with long-term
// credentials, refreshes it, installs permissions and channel bindings for the peers ICE
// checks, and relays data as channel data or Send/Data indications.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kit/p2p/port.h"
#include "kit/p2p/port_allocator.h"
#include "kit/p2p/relay_port_factory_interface.h"
#include "kit/p2p/stun_request.h"

namespace webrtc {

class TurnPort : public Port {
 public:
  enum PortState { STATE_CONNECTING, STATE_CONNECTED, STATE_READY, STATE_RECEIVEONLY,
                   STATE_DISCONNECTED };

  // Over the allocator's shared UDP socket (not owned).
  static std::unique_ptr<TurnPort> Create(const CreateRelayPortArgs& args,
                                          AsyncPacketSocket* socket);
  // Over its own socket within [min_port, max_port].
  static std::unique_ptr<TurnPort> Create(const CreateRelayPortArgs& args, int min_port,
                                          int max_port);
  ~TurnPort() override;

  void SetTlsCertPolicy(TlsCertPolicy policy) { tls_cert_policy_ = policy; }
  TlsCertPolicy GetTlsCertPolicy() const { return tls_cert_policy_; }
  void SetTurnLoggingId(std::string_view id) { turn_logging_id_ = std::string(id); }
  PortState state() const { return state_; }
  const ProtocolAddress& server_address() const { return server_address_; }
  const std::string& realm() const { return realm_; }
  // The channel number bound for `peer`, 0 when none.
  uint16_t ChannelNumber(const SocketAddress& peer) const;

  bool SupportsProtocol(std::string_view protocol) const override;
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) override;
  int SetOption(Socket::Option option, int value) override;
  int GetOption(Socket::Option option, int* value) override;
  int GetError() override { return error_; }
  ProtocolType GetProtocol() const override { return server_address_.proto; }
  int SendTo(const void* data, size_t size, const SocketAddress& address,
             const PacketOptions& options, bool payload) override;
  bool HandleIncomingPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet) override;
  bool CanHandleIncomingPacketsFrom(const SocketAddress& remote) const override;
  // The last connection to a peer gone: its grants are no longer kept up.
  void HandleConnectionDestroyed(Connection* connection) override;

 private:
  // What the server holds for one peer (RFC 8656 9, 12): a permission and, unless the server
  // refused one, a channel binding. A ChannelBind renews both, a CreatePermission the permission.
  struct Entry {
    // Kept for the port's life: a number once bound to a peer may go to no other.
    uint16_t channel = 0;
    // No channel for this peer (refused, or no number left): data goes as Send indications.
    bool channelless = false;
    // When the server drops them, reckoned from the send of the request that got them; 0 for
    // never granted.
    int64_t channel_expires_ms = 0;
    int64_t permission_expires_ms = 0;
    // A request for the entry is on its way; every end of it (answer, time-out) clears this.
    bool in_flight = false;
    // A connection to the peer exists (or data was sent to it): its grants are kept up.
    bool wanted = false;
    // Attempts in a row that got no answer or a server error, for the back-off.
    int failures = 0;
    // Only the latest timer of the entry acts; a request or a stop makes the earlier ones moot.
    uint64_t timer = 0;
  };

  TurnPort(const CreateRelayPortArgs& args, AsyncPacketSocket* socket,
           std::unique_ptr<AsyncPacketSocket> owned, int min_port, int max_port);

  bool CreateSocket();
  void OnSocketConnect();
  void OnSocketClose(int error);
  void ResolveServer();
  void SendAllocate();
  void SendRequest(StunMessage message, std::function<void(const StunMessage&)> on_success,
                   std::function<void(const StunMessage&)> on_error,
                   std::function<void()> on_timeout);
  void AddCredentials(StunMessage* message) const;
  // 401 with a realm and nonce, or 438 with a new nonce: takes them; true when worth retrying.
  bool UpdateNonce(const StunMessage& error_response);
  void OnAllocateSuccess(const StunMessage& response, int64_t sent_ms);
  void OnAllocateError(const StunMessage& response);
  void ScheduleRefresh(uint32_t lifetime_s);
  // `nonce_retries`: how many times this refresh was already sent again with a new nonce.
  void SendRefresh(uint32_t lifetime_s, int nonce_retries);
  // After a Refresh got no answer or a server error: again while the allocation lasts.
  void RetryRefresh(uint32_t lifetime_s, int nonce_retries);
  // The allocation is refused or ran out: its pairs fail, so ICE goes on over other paths.
  void GiveUpAllocation(std::string_view reason);
  // Keeps up the peer's permission and channel from now on (a no-op when already so).
  void WantEntry(const SocketAddress& peer);
  // A ChannelBind, or a CreatePermission for a peer without a channel.
  void SendEntryRequest(const SocketAddress& peer, int nonce_retries);
  void OnEntryError(const SocketAddress& peer, bool bind, int nonce_retries,
                    const StunMessage& response);
  void RetryEntry(const SocketAddress& peer, int nonce_retries);
  void ScheduleEntry(const SocketAddress& peer, int64_t delay_ms, int nonce_retries);
  void Fail(int code, std::string_view reason);
  int SendRaw(const void* data, size_t size, const PacketOptions& options);
  void OnReadPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet);
  void DeliverFromPeer(const uint8_t* data, size_t size, const SocketAddress& peer,
                       const ReceivedIpPacket& packet);
  std::string Url() const;

  ProtocolAddress server_address_;
  RelayCredentials credentials_;
  int server_priority_;
  AsyncPacketSocket* socket_;
  std::unique_ptr<AsyncPacketSocket> owned_socket_;
  std::unique_ptr<AsyncDnsResolverInterface> resolver_;
  std::map<Socket::Option, int> options_;
  StunRequestManager requests_;
  PortState state_ = STATE_CONNECTING;
  std::string realm_;
  std::string nonce_;
  std::string hash_;
  int allocate_attempts_ = 0;
  // When the allocation runs out, reckoned as the entries' grants are.
  int64_t allocation_expires_ms_ = 0;
  int refresh_failures_ = 0;
  SocketAddress relayed_address_;
  SocketAddress mapped_address_;
  std::map<SocketAddress, Entry> entries_;
  uint16_t next_channel_;
  TlsCertPolicy tls_cert_policy_ = TlsCertPolicy::TLS_CERT_POLICY_SECURE;
  std::string turn_logging_id_;
  int error_ = 0;
};

}  // namespace webrtc

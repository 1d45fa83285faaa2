// A packet-oriented socket (UDP datagrams or framed TCP) that delivers what it receives through
// a callback, on the thread that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "kit/base/timestamp.h"
#include "kit/net/callback_list.h"
#include "kit/net/socket.h"
#include "kit/net/socket_address.h"

namespace webrtc {

// DSCP values as the kit names them; -1 leaves the socket's value alone.
enum DiffServCodePoint { DSCP_NO_CHANGE = -1, DSCP_DEFAULT = 0, DSCP_CS1 = 8, DSCP_AF41 = 34,
                         DSCP_EF = 46 };

// What a sent packet was, for the sent-packet notices.
struct PacketInfo {
  bool included_in_feedback = false;
  bool included_in_allocation = false;
  size_t packet_size_bytes = 0;
  size_t turn_overhead_bytes = 0;
  SocketAddress local_socket_address;
  SocketAddress remote_socket_address;
};

struct PacketOptions {
  DiffServCodePoint dscp = DSCP_NO_CHANGE;
  // -1 when the sender does not want a sent-packet notice matched to it.
  int64_t packet_id = -1;
  PacketInfo info_signaled_after_sent;
};

struct SentPacketInfo {
  SentPacketInfo() = default;
  SentPacketInfo(int64_t id, int64_t time_ms) : packet_id(id), send_time_ms(time_ms) {}
  int64_t packet_id = -1;
  int64_t send_time_ms = -1;
  PacketInfo info;
};
using SentPacket = SentPacketInfo;

enum class EcnMarking { kNotEct = 0, kEct1 = 1, kEct0 = 2, kCe = 3 };

// A received packet; the payload is only valid during the callback.
class ReceivedIpPacket {
 public:
  enum DecryptionInfo { kNotDecrypted, kDtlsDecrypted, kSrtpEncrypted };

  ReceivedIpPacket(std::span<const uint8_t> payload, const SocketAddress& source_address,
                   std::optional<Timestamp> arrival_time = std::nullopt,
                   EcnMarking ecn = EcnMarking::kNotEct,
                   DecryptionInfo decryption = kNotDecrypted)
      : payload_(payload),
        source_address_(source_address),
        arrival_time_(arrival_time),
        ecn_(ecn),
        decryption_info_(decryption) {}

  std::span<const uint8_t> payload() const { return payload_; }
  const SocketAddress& source_address() const { return source_address_; }
  std::optional<Timestamp> arrival_time() const { return arrival_time_; }
  EcnMarking ecn() const { return ecn_; }
  DecryptionInfo decryption_info() const { return decryption_info_; }

  // The same packet with a different sender (relay and proxy ports name the real peer).
  ReceivedIpPacket CopyAndSet(const SocketAddress& source) const {
    return ReceivedIpPacket(payload_, source, arrival_time_, ecn_, decryption_info_);
  }

 private:
  std::span<const uint8_t> payload_;
  SocketAddress source_address_;
  std::optional<Timestamp> arrival_time_;
  EcnMarking ecn_;
  DecryptionInfo decryption_info_;
};

class AsyncPacketSocket {
 public:
  enum State { STATE_CLOSED, STATE_BINDING, STATE_BOUND, STATE_CONNECTING, STATE_CONNECTED };
  using ReceivedPacketCallback = std::function<void(AsyncPacketSocket*, const ReceivedIpPacket&)>;

  AsyncPacketSocket() = default;
  AsyncPacketSocket(const AsyncPacketSocket&) = delete;
  AsyncPacketSocket& operator=(const AsyncPacketSocket&) = delete;
  virtual ~AsyncPacketSocket() = default;

  virtual SocketAddress GetLocalAddress() const = 0;
  // The peer of a connected (TCP) socket; nil for UDP.
  virtual SocketAddress GetRemoteAddress() const = 0;
  // Bytes accepted, or -1 with GetError() set.
  virtual int Send(const void* data, size_t size, const PacketOptions& options) = 0;
  virtual int SendTo(const void* data, size_t size, const SocketAddress& address,
                     const PacketOptions& options) = 0;
  virtual int Close() = 0;
  virtual State GetState() const = 0;
  virtual int GetOption(Socket::Option option, int* value) = 0;
  virtual int SetOption(Socket::Option option, int value) = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;

  void RegisterReceivedPacketCallback(ReceivedPacketCallback callback);
  void DeregisterReceivedPacketCallback();
  void SubscribeCloseEvent(const void* tag, std::function<void(AsyncPacketSocket*, int)> callback);
  void UnsubscribeCloseEvent(const void* tag);

  // Sending may go on again after a send failed with EWOULDBLOCK.
  CallbackList<AsyncPacketSocket*> SignalReadyToSend;
  CallbackList<AsyncPacketSocket*, const SentPacketInfo&> SignalSentPacket;
  // A TCP client socket's connection is up.
  CallbackList<AsyncPacketSocket*> SignalConnect;

 protected:
  void NotifyPacketReceived(const ReceivedIpPacket& packet);
  void NotifyClosed(int error) { close_event_.Send(this, error); }

 private:
  ReceivedPacketCallback received_packet_callback_;
  CallbackList<AsyncPacketSocket*, int> close_event_;
};

// A TCP server socket: hands over each accepted connection.
class AsyncListenSocket {
 public:
  virtual ~AsyncListenSocket() = default;
  virtual SocketAddress GetLocalAddress() const = 0;
  std::function<void(AsyncListenSocket*, std::unique_ptr<AsyncPacketSocket>)> on_new_connection;
};

}  // namespace webrtc

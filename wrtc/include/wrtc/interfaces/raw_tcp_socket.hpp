// The TCP packet socket of a reflector relay: the stream opens with the marker EE EE EE EE, then
// every packet travels as a little-endian 32-bit length and its bytes (raw_tcp_framing.hpp).
// It behaves like a datagram socket: a packet that finds earlier ones still waiting to be written
// is dropped, as a full UDP socket would drop it.
//
//   auto socket = webrtc::RawTcpSocket::Create(factory, SocketAddress(local_ip, 0), server);
//   socket->SignalConnect.AddReceiver(this, [this](AsyncPacketSocket*) { SendHello(); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <wrtc/interfaces/raw_tcp_framing.hpp>

#include "kit/net/async_tcp_socket.h"
#include "kit/net/socket_factory.h"

namespace webrtc {

class RawTcpSocket : public AsyncTCPSocketBase {
public:
    static constexpr size_t kMaxPacketSize = wrtc::interfaces::reflector::kMaxRawTcpPacketSize;

    // A stream socket of the local address's family, bound to it, with no-delay, connecting to
    // `remote`. Null when the socket cannot be made, bound (unless to the any address) or
    // connected; the reason is logged.
    static std::unique_ptr<RawTcpSocket> Create(SocketFactory* factory,
                                                const SocketAddress& bind_address,
                                                const SocketAddress& remote);

    explicit RawTcpSocket(std::unique_ptr<Socket> socket);

    // The payload size, also when the packet was dropped behind earlier ones; -1 with EMSGSIZE
    // for a packet above kMaxPacketSize; the flush result when nothing could be written.
    int Send(const void* data, size_t size, const PacketOptions& options) override;
    // Delivers every complete packet; a length above kMaxPacketSize can never complete, so the
    // connection is closed.
    size_t ProcessInput(const uint8_t* data, size_t size) override;

    // Packets dropped because earlier ones were still waiting to be written.
    size_t dropped_packets() const { return droppedPackets; }

private:
    wrtc::interfaces::reflector::RawTcpFrameWriter writer;
    size_t droppedPackets = 0;
};

}  // namespace webrtc

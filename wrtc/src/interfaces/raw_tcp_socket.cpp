/*
 * Carries packets over a TCP connection, one length-prefixed frame each. Create binds, sets the
 * options and connects; Send frames a packet and writes it through the output buffer of the base
 * class, while ProcessInput cuts received bytes into packets and reports them. Only one frame can
 * wait to be written: packets sent meanwhile are dropped, not queued.
 */
#include <cerrno>
#include <wrtc/interfaces/raw_tcp_socket.hpp>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"

namespace webrtc {

std::unique_ptr<RawTcpSocket> RawTcpSocket::Create(SocketFactory* factory,
                                                   const SocketAddress& bind_address,
                                                   const SocketAddress& remote) {
    if (!factory) return nullptr;
    std::unique_ptr<Socket> socket = factory->CreateSocket(bind_address.family(), SOCK_STREAM);
    if (!socket) return nullptr;
    if (socket->Bind(bind_address) < 0) {
        // A failed bind matters only when a particular local address was asked for; with the 'any'
        // address the connect below can still go ahead.
        if (!bind_address.IsAnyIP()) {
            RTC_LOG(LS_ERROR) << "TCP bind failed with error " << socket->GetError();
            return nullptr;
        }
        RTC_LOG(LS_WARNING) << "TCP bind failed with error " << socket->GetError()
                            << "; ignoring since socket is using 'any' address.";
    }
    if (socket->SetOption(Socket::OPT_NODELAY, 1) < 0) {
        RTC_LOG(LS_ERROR) << "Setting TCP_NODELAY option failed with error " << socket->GetError();
    }
    if (socket->Connect(remote) < 0) {
        RTC_LOG(LS_ERROR) << "TCP connect failed with error " << socket->GetError();
        return nullptr;
    }
    return std::make_unique<RawTcpSocket>(std::move(socket));
}

RawTcpSocket::RawTcpSocket(std::unique_ptr<Socket> socket)
    : AsyncTCPSocketBase(std::move(socket), kMaxPacketSize) {}

int RawTcpSocket::Send(const void* data, size_t size, const PacketOptions& options) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Framed ahead of the buffer check, so a packet above the size limit fails with EMSGSIZE even
    // while an earlier frame is waiting.
    std::optional<std::vector<uint8_t>> frame = writer.frame({bytes, size});
    if (!frame) {
        SetError(EMSGSIZE);
        return -1;
    }
    if (OutBufferSize() > 0) {
        ++droppedPackets;
        RTC_LOG(LS_VERBOSE) << "Dropped a packet of " << size
                            << " bytes: earlier ones are still waiting to be written";
        // The caller gets the size as if the packet had gone out, but no sent signal is raised for
        // it.
        return static_cast<int>(size);
    }
    AppendToOutBuffer(frame->data(), frame->size());
    const int flushed = FlushOutBuffer();
    if (flushed <= 0) {
        // The marker went with the frame, so the next frame carries it again.
        ClearOutBuffer();
        return flushed;
    }
    // From here on frames leave the marker out. A partial write counts as well, because the rest
    // of the frame stays in the output buffer.
    writer.mark_sent();
    SentPacketInfo sent(options.packet_id, TimeMillis());
    sent.info = options.info_signaled_after_sent;
    SignalSentPacket.Send(this, sent);
    return static_cast<int>(size);
}

size_t RawTcpSocket::ProcessInput(const uint8_t* data, size_t size) {
    const SocketAddress remote = GetRemoteAddress();
    bool tooLong = false;
    const size_t consumed = wrtc::interfaces::reflector::process_raw_tcp_input(
        {data, size},
        [&](std::span<const uint8_t> packet) {
            NotifyPacketReceived(ReceivedIpPacket(packet, remote, Timestamp::Micros(TimeMicros())));
        },
        &tooLong);
    // Without a usable length the stream cannot be split any further, so the connection is given
    // up. Packets ahead of the bad length have already been reported.
    if (tooLong) {
        RTC_LOG(LS_WARNING) << "Closing the TCP connection to " << remote.ToString()
                            << ": it announced a packet above " << kMaxPacketSize << " bytes";
        SetError(EMSGSIZE);
        Close();
        NotifyClosed(EMSGSIZE);
    }
    return consumed;
}

}  // namespace webrtc

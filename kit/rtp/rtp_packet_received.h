/*
 * Carries, next to a parsed RTP packet, values that Parse does not fill in: the receiving code
 * supplies them through the constructor or the setters, and until then they keep their defaults.
 */
#pragma once

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/timestamp.h"
#include "kit/net/async_packet_socket.h"
#include "kit/rtp/rtp_packet.h"

namespace webrtc {

// An RTP packet as it arrived: parsed with the transport's extension map, with its arrival time
// and ECN marking.
class RtpPacketReceived : public RtpPacket {
public:
    RtpPacketReceived() = default;
    explicit RtpPacketReceived(const RtpHeaderExtensionMap* extensions,
                               webrtc::Timestamp arrival_time = webrtc::Timestamp::MinusInfinity())
        : RtpPacket(extensions), arrival_time_(arrival_time) {}

    using RtpPacket::Parse;
    // Declaring this overload would hide the base class's Parse functions, including the
    // pointer-and-size one called here, without the using-declaration above.
    bool Parse(const CopyOnWriteBuffer& buffer) { return Parse(buffer.data(), buffer.size()); }
    CopyOnWriteBuffer Buffer() const { return CopyOnWriteBuffer(data()); }

    webrtc::Timestamp arrival_time() const { return arrival_time_; }
    void set_arrival_time(webrtc::Timestamp time) { arrival_time_ = time; }
    EcnMarking ecn() const { return ecn_; }
    void set_ecn(EcnMarking ecn) { ecn_ = ecn; }

    int payload_type_frequency() const { return payload_type_frequency_; }
    void set_payload_type_frequency(int frequency) { payload_type_frequency_ = frequency; }

private:
    // Minus infinity means that no arrival time was given, so check for it before doing arithmetic
    // with the value.
    webrtc::Timestamp arrival_time_ = webrtc::Timestamp::MinusInfinity();
    EcnMarking ecn_ = EcnMarking::kNotEct;
    int payload_type_frequency_ = 0;
};

}  // namespace webrtc

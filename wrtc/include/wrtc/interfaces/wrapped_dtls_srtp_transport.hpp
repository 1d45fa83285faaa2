// The kit's DTLS-SRTP transport with one addition: every received RTP packet that unprotects and
// parses is also handed to a callback, before the kit's own demultiplexing to the media
// channels. Group connections learn of remote streams this way. Network thread only; the
// callback runs there.
//
//   auto transport = std::make_unique<WrappedDtlsSrtpTransport>(
//       true, env.field_trials(), [weak](webrtc::RtpPacketReceived packet) { ... });
//   transport->SetDtlsTransports(dtls, nullptr);
#pragma once

#include <functional>

#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/base/field_trials.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/rtp/rtp_packet_received.h"

namespace wrtc::interfaces {

class WrappedDtlsSrtpTransport final : public webrtc::DtlsSrtpTransport {
public:
    WrappedDtlsSrtpTransport(bool rtcpMuxEnabled, const webrtc::FieldTrialsView& fieldTrials,
                             std::function<void(webrtc::RtpPacketReceived)> callback);
    ~WrappedDtlsSrtpTransport() override;

protected:
    void OnRtpPacketReceived(const webrtc::ReceivedIpPacket& packet) override;

private:
    utils::synchronized_callback<void(webrtc::RtpPacketReceived)> rtpPacketCallback;
};

}  // namespace wrtc::interfaces

#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include <utility>

#include "kit/base/logging.h"
#include "kit/rtp/rtp_utils.h"

namespace wrtc::interfaces {
namespace {

// Only the first undecryptable packet and every hundredth after it are logged.
constexpr int kFailureLogInterval = 100;
constexpr size_t kRtpHeaderSize = 12;

}  // namespace

WrappedDtlsSrtpTransport::WrappedDtlsSrtpTransport(
    bool rtcpMuxEnabled, const webrtc::FieldTrialsView& fieldTrials,
    std::function<void(webrtc::RtpPacketReceived)> callback)
    : DtlsSrtpTransport(rtcpMuxEnabled, fieldTrials) {
    rtpPacketCallback = std::move(callback);
}

WrappedDtlsSrtpTransport::~WrappedDtlsSrtpTransport() { rtpPacketCallback = nullptr; }

void WrappedDtlsSrtpTransport::OnRtpPacketReceived(const webrtc::ReceivedIpPacket& packet) {
    if (!IsSrtpActive()) {
        RTC_LOG(LS_WARNING) << "Inactive SRTP transport received an RTP packet. Drop it.";
        return;
    }
    webrtc::CopyOnWriteBuffer buffer(packet.payload());
    if (!UnprotectRtp(buffer)) {
        if (decryption_failure_count_ % kFailureLogInterval == 0) {
            // The header of an SRTP packet is in the clear; a runt has none to read.
            const bool hasHeader = packet.payload().size() >= kRtpHeaderSize;
            const uint8_t* data = packet.payload().data();
            RTC_LOG(LS_ERROR) << "Failed to unprotect RTP packet: size=" << packet.payload().size()
                              << ", seqnum="
                              << (hasHeader ? webrtc::ParseRtpSequenceNumber(data) : 0)
                              << ", SSRC=" << (hasHeader ? webrtc::ParseRtpSsrc(data) : 0)
                              << ", previous failure count: " << decryption_failure_count_;
        }
        ++decryption_failure_count_;
        return;
    }
    const webrtc::Timestamp arrival =
        packet.arrival_time().value_or(webrtc::Timestamp::MinusInfinity());
    webrtc::RtpPacketReceived parsed(&header_extension_map(), arrival);
    parsed.set_ecn(packet.ecn());
    // The parsed packet keeps its own copy of the bytes.
    if (parsed.Parse(buffer)) rtpPacketCallback(parsed);
    DemuxPacket(std::move(buffer), arrival, packet.ecn());
}

}  // namespace wrtc::interfaces

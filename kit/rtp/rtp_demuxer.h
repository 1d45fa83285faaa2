#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/rtp/rtp_packet_received.h"

namespace webrtc {

class RtpPacketSinkInterface {
public:
    virtual ~RtpPacketSinkInterface() = default;
    virtual void OnRtpPacket(const RtpPacketReceived& packet) = 0;
};

// Which packets a sink wants: by MID (RFC 8843), by SSRC, or by payload type.
class RtpDemuxerCriteria {
public:
    RtpDemuxerCriteria() = default;
    explicit RtpDemuxerCriteria(std::string mid) : mid_(std::move(mid)) {}

    const std::string& mid() const { return mid_; }
    std::string& mid() { return mid_; }
    const std::set<uint32_t>& ssrcs() const { return ssrcs_; }
    std::set<uint32_t>& ssrcs() { return ssrcs_; }
    const std::set<uint8_t>& payload_types() const { return payload_types_; }
    std::set<uint8_t>& payload_types() { return payload_types_; }

private:
    std::string mid_;
    std::set<uint32_t> ssrcs_;
    std::set<uint8_t> payload_types_;
};

// Hands each received RTP packet to one sink: the sink that names its SSRC; otherwise the sink
// its SSRC was learned for, or else the sink named by its MID extension or the only sink that
// takes its payload type, which learns the SSRC from then on. Packets no sink wants are dropped.
// A learned SSRC is only a guess: a sink that names it takes it over, and it is forgotten with
// the sink that learned it.
class RtpDemuxer {
public:
    // False when a MID or a named SSRC of `criteria` already belongs to another sink.
    bool AddSink(const RtpDemuxerCriteria& criteria, RtpPacketSinkInterface* sink);
    // False when the sink was not registered.
    bool RemoveSink(const RtpPacketSinkInterface* sink);
    // True when a sink took the packet.
    bool OnRtpPacket(const RtpPacketReceived& packet);
    void set_use_payload_type(bool use) { use_payload_type_ = use; }
    size_t sink_count() const { return criteria_.size(); }

private:
    RtpPacketSinkInterface* FindSink(const RtpPacketReceived& packet);

    std::map<RtpPacketSinkInterface*, RtpDemuxerCriteria> criteria_;
    // SSRCs the sinks' criteria name.
    std::map<uint32_t, RtpPacketSinkInterface*> sink_by_ssrc_;
    // SSRCs bound from a packet's MID or payload type.
    std::map<uint32_t, RtpPacketSinkInterface*> learned_ssrcs_;
    bool use_payload_type_ = true;
};

}  // namespace webrtc

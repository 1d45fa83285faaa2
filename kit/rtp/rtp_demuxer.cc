/*
 * Routes each RTP packet to one registered sink. A lookup by SSRC, named or learned, settles known
 * streams; only an unknown SSRC leads to a scan of the criteria, and a match there is remembered.
 * Sinks are held as plain pointers, so each must be removed before it is destroyed.
 */
#include "kit/rtp/rtp_demuxer.h"

#include <algorithm>

namespace webrtc {

bool RtpDemuxer::AddSink(const RtpDemuxerCriteria& criteria, RtpPacketSinkInterface* sink) {
    if (!sink) return false;
    // Conflicts are checked before anything changes, so a refused call keeps the sink's earlier
    // registration. The sink itself is skipped so that it can be added again with new criteria.
    for (const auto& [other, other_criteria] : criteria_) {
        if (other == sink) continue;
        if (!criteria.mid().empty() && criteria.mid() == other_criteria.mid()) return false;
    }
    for (uint32_t ssrc : criteria.ssrcs()) {
        auto it = sink_by_ssrc_.find(ssrc);
        if (it != sink_by_ssrc_.end() && it->second != sink) return false;
    }
    // Adding again replaces: old named and learned SSRCs go too.
    RemoveSink(sink);
    criteria_[sink] = criteria;
    for (uint32_t ssrc : criteria.ssrcs()) {
        sink_by_ssrc_[ssrc] = sink;
        // A leftover guess would be hidden by the named entry, then resurface once this sink was
        // removed.
        learned_ssrcs_.erase(ssrc);
    }
    return true;
}

bool RtpDemuxer::RemoveSink(const RtpPacketSinkInterface* sink) {
    auto it = criteria_.find(const_cast<RtpPacketSinkInterface*>(sink));
    if (it == criteria_.end()) return false;
    criteria_.erase(it);
    const auto of_sink = [sink](const auto& entry) { return entry.second == sink; };
    std::erase_if(sink_by_ssrc_, of_sink);
    std::erase_if(learned_ssrcs_, of_sink);
    return true;
}

RtpPacketSinkInterface* RtpDemuxer::FindSink(const RtpPacketReceived& packet) {
    if (auto it = sink_by_ssrc_.find(packet.Ssrc()); it != sink_by_ssrc_.end()) return it->second;
    if (auto it = learned_ssrcs_.find(packet.Ssrc()); it != learned_ssrcs_.end()) return it->second;

    RtpPacketSinkInterface* found = nullptr;
    const auto mid_bytes = packet.FindExtension(kRtpExtensionMid);
    if (!mid_bytes.empty()) {
        const std::string mid(mid_bytes.begin(), mid_bytes.end());
        for (const auto& [sink, criteria] : criteria_) {
            if (criteria.mid() == mid) found = sink;
        }
    }
    if (!found && use_payload_type_) {
        int matches = 0;
        for (const auto& [sink, criteria] : criteria_) {
            if (criteria.payload_types().count(packet.PayloadType()) > 0) {
                found = sink;
                ++matches;
            }
        }
        // A payload type several sinks share says nothing about the stream.
        if (matches != 1) found = nullptr;
    }
    // Lets later packets of this SSRC find the sink even without a MID.
    if (found) learned_ssrcs_[packet.Ssrc()] = found;
    return found;
}

bool RtpDemuxer::OnRtpPacket(const RtpPacketReceived& packet) {
    RtpPacketSinkInterface* sink = FindSink(packet);
    if (!sink) return false;
    sink->OnRtpPacket(packet);
    return true;
}

}  // namespace webrtc

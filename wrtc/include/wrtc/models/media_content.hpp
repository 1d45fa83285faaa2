// Negotiated media: one stream with its SSRCs, SSRC groups, payload types and header
// extensions, plus the small records around it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/rtp/rtp_extension.h"

namespace wrtc::models {

struct SsrcGroup {
    // "SIM" for the layers of simulcast video, "FID" for a stream and its retransmission stream.
    std::string semantics;
    std::vector<uint32_t> ssrcs;

    bool operator==(const SsrcGroup&) const = default;
};

struct FeedbackType {
    std::string type;
    std::string subtype;  // empty when none

    bool operator==(const FeedbackType&) const = default;
};

struct PayloadType {
    uint32_t id = 0;
    std::string name;
    uint32_t clockrate = 0;
    uint64_t channels = 0;  // 0 when not given
    std::vector<FeedbackType> feedbackTypes;
    std::vector<std::pair<std::string, std::string>> parameters;  // in order

    bool operator==(const PayloadType&) const = default;
};

struct MediaContent {
    enum class Type : int32_t { Audio = 1, Video = 2 };

    static constexpr char kSimulcastSemantics[] = "SIM";
    static constexpr char kRetransmissionSemantics[] = "FID";

    Type type = Type::Audio;
    uint32_t ssrc = 0;
    int64_t userId = 0;  // 0 when not set
    std::vector<SsrcGroup> ssrcGroups;
    std::vector<PayloadType> payloadTypes;
    std::vector<webrtc::RtpExtension> rtpExtensions;

    // A screen share is sent as a simulcast group of exactly two layers.
    bool is_screen_cast() const;
    // The SSRC that identifies the stream: its own with fewer than two groups, else the first
    // SSRC of the first "SIM" group, else 0.
    uint32_t main_ssrc() const;

    bool operator==(const MediaContent&) const = default;
};

// Which participant sends an audio SSRC.
struct SsrcMapping {
    int64_t userId = 0;
    int32_t ssrc = 0;

    bool operator==(const SsrcMapping&) const = default;
};

// One video layer of a group connection and its "FID" partner.
struct SimulcastLayer {
    uint32_t ssrc = 0;
    uint32_t fidSsrc = 0;

    bool operator==(const SimulcastLayer&) const = default;
};

}  // namespace wrtc::models

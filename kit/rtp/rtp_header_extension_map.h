#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/rtp/rtp_extension.h"

namespace webrtc {

// The header extensions the kit understands.
enum RTPExtensionType : int {
    kRtpExtensionNone = 0,
    kRtpExtensionAudioLevel,
    kRtpExtensionTransmissionTimeOffset,
    kRtpExtensionAbsoluteSendTime,
    kRtpExtensionTransportSequenceNumber,
    kRtpExtensionMid,
    kRtpExtensionRtpStreamId,
    kRtpExtensionRepairedRtpStreamId,
    kRtpExtensionVideoRotation,
    kRtpExtensionNumberOfExtensions,
};

// Which id each known extension travels with on one transport.
class RtpHeaderExtensionMap {
public:
    static constexpr RTPExtensionType kInvalidType = kRtpExtensionNone;
    static constexpr int kInvalidId = 0;

    RtpHeaderExtensionMap();
    // Registers every extension of the list whose URI is known; others are skipped.
    explicit RtpHeaderExtensionMap(const std::vector<RtpExtension>& extensions);

    // False for an id outside 1..255, an unknown URI, or an id or type already taken otherwise.
    bool RegisterByUri(int id, std::string_view uri);
    bool RegisterByType(int id, RTPExtensionType type);
    int Deregister(std::string_view uri);

    bool IsRegistered(RTPExtensionType type) const { return GetId(type) != kInvalidId; }
    RTPExtensionType GetType(int id) const;
    int GetId(RTPExtensionType type) const { return ids_[type]; }

    static RTPExtensionType TypeFromUri(std::string_view uri);

private:
    std::array<uint8_t, kRtpExtensionNumberOfExtensions> ids_{};
};

}  // namespace webrtc

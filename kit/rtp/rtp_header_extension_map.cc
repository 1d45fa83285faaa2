/*
 * Keeps a two-way relation between header extension types and their ids, stored as one id per type
 * with zero for a free slot. Registration by URI looks the type up in a fixed table and hands over
 * to RegisterByType, the only place an id is stored. Lookup by id scans those slots, so no two
 * types may share an id.
 */
#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {
namespace {

struct KnownExtension {
    RTPExtensionType type;
    const char* uri;
};

constexpr KnownExtension kKnownExtensions[] = {
    {kRtpExtensionAudioLevel, RtpExtension::kAudioLevelUri},
    {kRtpExtensionTransmissionTimeOffset, RtpExtension::kTimestampOffsetUri},
    {kRtpExtensionAbsoluteSendTime, RtpExtension::kAbsSendTimeUri},
    {kRtpExtensionTransportSequenceNumber, RtpExtension::kTransportSequenceNumberUri},
    {kRtpExtensionMid, RtpExtension::kMidUri},
    {kRtpExtensionRtpStreamId, RtpExtension::kRidUri},
    {kRtpExtensionRepairedRtpStreamId, RtpExtension::kRepairedRidUri},
    {kRtpExtensionVideoRotation, RtpExtension::kVideoRotationUri},
};

}  // namespace

RtpHeaderExtensionMap::RtpHeaderExtensionMap() = default;

RtpHeaderExtensionMap::RtpHeaderExtensionMap(const std::vector<RtpExtension>& extensions) {
    for (const auto& extension : extensions) RegisterByUri(extension.id, extension.uri);
}

RTPExtensionType RtpHeaderExtensionMap::TypeFromUri(std::string_view uri) {
    for (const auto& known : kKnownExtensions) {
        if (uri == known.uri) return known.type;
    }
    return kInvalidType;
}

bool RtpHeaderExtensionMap::RegisterByUri(int id, std::string_view uri) {
    const RTPExtensionType type = TypeFromUri(uri);
    return type != kInvalidType && RegisterByType(id, type);
}

bool RtpHeaderExtensionMap::RegisterByType(int id, RTPExtensionType type) {
    // The type is an index into ids_, so its range is settled before the array is touched.
    if (type <= kRtpExtensionNone || type >= kRtpExtensionNumberOfExtensions ||
        id < RtpExtension::kMinId || id > RtpExtension::kMaxId) {
        return false;
    }
    const RTPExtensionType current = GetType(id);
    if (current == type && ids_[type] == id) return true;
    // A clash is refused, not replaced: with type 5 on id 3, both type 6 on id 3 and type 5 on id
    // 4 fail until type 5 is deregistered.
    if (current != kInvalidType || ids_[type] != kInvalidId) return false;
    ids_[type] = static_cast<uint8_t>(id);
    return true;
}

// An unknown URI and a type that had no id both give kInvalidId.
int RtpHeaderExtensionMap::Deregister(std::string_view uri) {
    const RTPExtensionType type = TypeFromUri(uri);
    if (type == kInvalidType) return kInvalidId;
    const int id = ids_[type];
    ids_[type] = kInvalidId;
    return id;
}

RTPExtensionType RtpHeaderExtensionMap::GetType(int id) const {
    // Free slots hold 0, so without this check id 0 would match the first unregistered type.
    if (id < RtpExtension::kMinId || id > RtpExtension::kMaxId) return kInvalidType;
    for (int type = kRtpExtensionNone + 1; type < kRtpExtensionNumberOfExtensions; ++type) {
        if (ids_[type] == id) return static_cast<RTPExtensionType>(type);
    }
    return kInvalidType;
}

}  // namespace webrtc

/*
 * Builds codec descriptions and compares them. The factories fill in a Codec, the parameter
 * readers look values up in its map, and Matches decides whether two descriptions mean the same
 * payload format. Readers write to their output only on success, so a caller may preset a default.
 */
#include "kit/media_base/codec.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace webrtc {

void FeedbackParams::Add(const FeedbackParam& param) {
    if (!Has(param)) {
        params_.push_back(param);
    }
}

bool FeedbackParams::Has(const FeedbackParam& param) const {
    return std::find(params_.begin(), params_.end(), param) != params_.end();
}

bool Codec::GetParam(const std::string& key, std::string* value) const {
    const auto it = params.find(key);
    if (it == params.end()) {
        return false;
    }
    *value = it->second;
    return true;
}

// The whole text must be a number: "12x" parses as 12 but stops before the end and is refused.
// std::from_chars also rejects leading blanks, a plus sign and values that overflow int.
bool Codec::GetParam(const std::string& key, int* value) const {
    const auto it = params.find(key);
    if (it == params.end()) {
        return false;
    }
    const std::string& text = it->second;
    int parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    *value = parsed;
    return true;
}

bool Codec::Matches(const Codec& other) const {
    // These checks hold for audio and video alike. Payload types are left out because each side
    // may number the same format differently.
    if (type != other.type || clockrate != other.clockrate ||
        strcasecmp(name.c_str(), other.name.c_str()) != 0) {
        return false;
    }
    if (type == Type::kAudio) {
        // A count of 0 means none was given and is raised to 1, so 0 matches 1 but not 2.
        return std::max<size_t>(channels, 1) == std::max<size_t>(other.channels, 1);
    }
    // The names are already known to be equal, so testing this side is enough. Returning here
    // keeps "apt" out of the comparison: apt=96 matches apt=98.
    if (IsRtx()) return true;
    return SdpVideoFormat(name, params).IsSameCodec(SdpVideoFormat(other.name, other.params));
}

bool Codec::IsRtx() const { return strcasecmp(name.c_str(), kRtxCodecName) == 0; }

Codec CreateAudioCodec(int id, std::string_view name, int clockrate, size_t channels) {
    Codec codec;
    codec.type = Codec::Type::kAudio;
    codec.id = id;
    codec.name = std::string(name);
    codec.clockrate = clockrate;
    codec.channels = channels;
    return codec;
}

Codec CreateVideoCodec(int id, std::string_view name) {
    Codec codec;
    codec.type = Codec::Type::kVideo;
    codec.id = id;
    codec.name = std::string(name);
    codec.clockrate = kVideoCodecClockrate;
    return codec;
}

Codec CreateVideoCodec(const SdpVideoFormat& format) {
    Codec codec = CreateVideoCodec(0, format.name);
    codec.params = format.parameters;
    return codec;
}

Codec CreateVideoRtxCodec(int rtx_payload_type, int associated_payload_type) {
    Codec codec = CreateVideoCodec(rtx_payload_type, kRtxCodecName);
    // Stored as decimal text, so 100 becomes "100" and the integer GetParam can read it back.
    codec.SetParam(kCodecParamAssociatedPayloadType, associated_payload_type);
    return codec;
}

}  // namespace webrtc

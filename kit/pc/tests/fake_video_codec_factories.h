// Video codec factories that only list formats: what the media engine and negotiation read.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "kit/video/video_codec_factory.h"

namespace webrtc {

// Hands out a fixed list of formats and no codecs. GetSupportedFormats returns a copy of the list
// given at construction, in the same order, and Create returns null whatever format it is asked
// for, so these factories serve code that numbers and negotiates codecs but cannot encode or
// decode a frame.
class FormatListEncoderFactory final : public VideoEncoderFactory {
public:
    explicit FormatListEncoderFactory(std::vector<SdpVideoFormat> formats)
        : formats_(std::move(formats)) {}
    std::vector<SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::unique_ptr<VideoEncoder> Create(const Environment&, const SdpVideoFormat&) override {
        return nullptr;
    }

private:
    std::vector<SdpVideoFormat> formats_;
};

class FormatListDecoderFactory final : public VideoDecoderFactory {
public:
    explicit FormatListDecoderFactory(std::vector<SdpVideoFormat> formats)
        : formats_(std::move(formats)) {}
    std::vector<SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::unique_ptr<VideoDecoder> Create(const Environment&, const SdpVideoFormat&) override {
        return nullptr;
    }

private:
    std::vector<SdpVideoFormat> formats_;
};

// Both arguments go in as fmtp text without any check: H264Format("42e01f", "1") gives
// profile-level-id=42e01f and packetization-mode=1, beside a fixed level-asymmetry-allowed=1.
inline SdpVideoFormat H264Format(const char* profile_level_id, const char* packetization_mode) {
    return SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                                   {"packetization-mode", packetization_mode},
                                   {"profile-level-id", profile_level_id}});
}

}  // namespace webrtc

#pragma once

#include <memory>

#include "kit/base/environment.h"
#include "kit/video/software_video_encoder.h"

namespace webrtc {

// VP8 (with simulcast, one libvpx instance per stream) and VP9 (one stream) over libvpx, tuned
// for real-time: constant bitrate, no look-ahead, key frames only on request.
class LibvpxEncoder final : public SoftwareVideoEncoder {
public:
    // `type` is kVideoCodecVP8 or kVideoCodecVP9.
    LibvpxEncoder(const Environment& env, VideoCodecType type);

    EncoderInfo GetEncoderInfo() const override;

private:
    std::unique_ptr<StreamEncoder> CreateStreamEncoder() const override;
    void FillCodecSpecific(const EncodedPicture& picture, CodecSpecificInfo& info) const override;

    const VideoCodecType type_;
};

}  // namespace webrtc

#pragma once

#include <memory>
#include <vector>

#include "kit/base/environment.h"
#include "kit/video/scalability_mode.h"
#include "kit/video/software_video_encoder.h"

namespace webrtc {

// AV1 over libaom in its real-time mode: one stream, constant bitrate, no look-ahead.
class LibaomAv1Encoder final : public SoftwareVideoEncoder {
public:
    explicit LibaomAv1Encoder(const Environment& env);

    EncoderInfo GetEncoderInfo() const override;

private:
    std::unique_ptr<StreamEncoder> CreateStreamEncoder() const override;
    void FillCodecSpecific(const EncodedPicture& picture, CodecSpecificInfo& info) const override;
};

std::unique_ptr<VideoEncoder> CreateLibaomAv1Encoder(const Environment& env);
std::vector<ScalabilityMode> LibaomAv1EncoderSupportedScalabilityModes();

}  // namespace webrtc

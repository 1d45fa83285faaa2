#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/video/sdp_video_format.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_encoder.h"

namespace webrtc {

class Environment;

struct CodecSupport {
    bool is_supported = false;
    bool is_power_efficient = false;
};

// Makes the video encoders the send pipeline negotiates.
class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;

    virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
    virtual std::vector<SdpVideoFormat> GetImplementations() const { return GetSupportedFormats(); }
    // Supported when a supported format is the same codec and, if a mode is named, lists it.
    virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                           std::optional<std::string> scalability_mode) const;
    virtual std::unique_ptr<VideoEncoder> Create(const Environment& env,
                                                 const SdpVideoFormat& format) = 0;
};

// Makes the video decoders the receive pipeline negotiates.
class VideoDecoderFactory {
public:
    virtual ~VideoDecoderFactory() = default;

    virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
    // Supported when a supported format is the same codec; reference scaling is not offered.
    virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                           bool reference_scaling) const;
    virtual std::unique_ptr<VideoDecoder> Create(const Environment& env,
                                                 const SdpVideoFormat& format) = 0;
};

}  // namespace webrtc

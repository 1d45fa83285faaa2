#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kit/base/environment.h"
#include "kit/video/sdp_video_format.h"
#include "kit/video/video_codec_factory.h"
#include "kit/video/video_codec_type.h"

namespace wrtc::video_factory {

// One codec entry of the factory: which formats it offers and how it makes its codec.
class VideoBaseConfig {
public:
    using FormatsFunction = std::function<std::vector<webrtc::SdpVideoFormat>()>;

    virtual ~VideoBaseConfig();

    virtual bool is_internal() const = 0;
    virtual std::vector<webrtc::SdpVideoFormat> get_internal_formats() const = 0;

    // The internal factory's formats, else the formats function's, else the codec's defaults.
    std::vector<webrtc::SdpVideoFormat> get_supported_formats() const;
    // The formats the library offers for `codec` (none for a generic entry).
    std::vector<webrtc::SdpVideoFormat> get_default_formats() const;

    webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
    FormatsFunction formats;

protected:
    VideoBaseConfig(webrtc::VideoCodecType codec, FormatsFunction formats);
    VideoBaseConfig(const VideoBaseConfig&);
    VideoBaseConfig& operator=(const VideoBaseConfig&);
};

// An entry that makes `Codec`s, either by its factory function or through a kit factory of
// `KitFactory` type that it hands formats and creation on to.
template <class Codec, class KitFactory>
class VideoCodecConfig final : public VideoBaseConfig {
public:
    using Factory = std::function<std::unique_ptr<Codec>(const webrtc::SdpVideoFormat&)>;

    VideoCodecConfig(webrtc::VideoCodecType codec, Factory factory)
        : VideoBaseConfig(codec, nullptr), factory(std::move(factory)) {}
    VideoCodecConfig(FormatsFunction formats, Factory factory)
        : VideoBaseConfig(webrtc::kVideoCodecGeneric, std::move(formats)),
          factory(std::move(factory)) {}

    bool is_internal() const override { return internal != nullptr; }
    std::vector<webrtc::SdpVideoFormat> get_internal_formats() const override {
        return internal ? internal->GetSupportedFormats() : std::vector<webrtc::SdpVideoFormat>{};
    }

    // The environment goes only to an internal factory; the factory function makes its own.
    std::unique_ptr<Codec> create_video_codec(const webrtc::Environment& env,
                                              const webrtc::SdpVideoFormat& format) const {
        if (internal) return internal->Create(env, format);
        return factory ? factory(format) : nullptr;
    }

    Factory factory;
    std::shared_ptr<KitFactory> internal;
};

using VideoEncoderConfig = VideoCodecConfig<webrtc::VideoEncoder, webrtc::VideoEncoderFactory>;
using VideoDecoderConfig = VideoCodecConfig<webrtc::VideoDecoder, webrtc::VideoDecoderFactory>;

}  // namespace wrtc::video_factory

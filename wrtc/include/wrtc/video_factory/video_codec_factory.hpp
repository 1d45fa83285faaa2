#pragma once

#include <memory>
#include <mutex>
#include <vector>
#include <wrtc/video_factory/video_base_config.hpp>

namespace wrtc::video_factory {

// The kit-facing factory over a copy of the entries. It offers the entries' formats in entry
// order and creates a codec with the first entry that offered the requested codec.
template <class KitFactory, class Config, class Codec>
class VideoCodecFactory : public KitFactory {
public:
    explicit VideoCodecFactory(std::vector<Config> configs) : configs(std::move(configs)) {}

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        std::lock_guard lock(mutex);
        return rebuild_cache();
    }

    std::unique_ptr<Codec> Create(const webrtc::Environment& env,
                                  const webrtc::SdpVideoFormat& format) override {
        const Config* chosen = nullptr;
        {
            std::lock_guard lock(mutex);
            // The kit asks for the formats first; without them the cache is built here.
            if (formats_cache.empty()) rebuild_cache();
            for (size_t i = 0; i < configs.size() && !chosen; ++i) {
                for (const webrtc::SdpVideoFormat& offered : formats_cache[i]) {
                    if (offered.IsSameCodec(format)) {
                        chosen = &configs[i];
                        break;
                    }
                }
            }
        }
        // Entries never change after construction, so the chosen one stays valid unlocked.
        return chosen ? chosen->create_video_codec(env, format) : nullptr;
    }

private:
    std::vector<webrtc::SdpVideoFormat> rebuild_cache() const {
        formats_cache.clear();
        std::vector<webrtc::SdpVideoFormat> all;
        for (const Config& config : configs) {
            std::vector<webrtc::SdpVideoFormat> offered = config.get_supported_formats();
            all.insert(all.end(), offered.begin(), offered.end());
            formats_cache.push_back(std::move(offered));
        }
        return all;
    }

    const std::vector<Config> configs;
    mutable std::mutex mutex;
    mutable std::vector<std::vector<webrtc::SdpVideoFormat>> formats_cache;
};

class VideoEncoderFactory final
    : public VideoCodecFactory<webrtc::VideoEncoderFactory, VideoEncoderConfig,
                               webrtc::VideoEncoder> {
public:
    using VideoCodecFactory::VideoCodecFactory;
};

class VideoDecoderFactory final
    : public VideoCodecFactory<webrtc::VideoDecoderFactory, VideoDecoderConfig,
                               webrtc::VideoDecoder> {
public:
    using VideoCodecFactory::VideoCodecFactory;
};

}  // namespace wrtc::video_factory

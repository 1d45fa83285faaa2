// The video engine: the codecs of the video encoder factory (sending) and decoder factory
// (receiving), each with a retransmission codec and the usual RTCP feedback, and the media
// channels that encode and decode with those factories.
#pragma once

#include <memory>
#include <vector>

#include "kit/pc/media_engine.h"
#include "kit/pc/payload_type_picker.h"
#include "kit/video/video_codec_factory.h"

namespace webrtc {

class VideoEngine final : public VideoEngineInterface {
public:
    // Payload types are numbered in the factories' order, encoder formats first, skipping those
    // `payload_types` already holds (the voice engine's: a bundle shares one number space). A
    // codec that both factories support has the same number in both lists. Codecs beyond the
    // last free payload type are left out.
    VideoEngine(std::unique_ptr<VideoEncoderFactory> encoder_factory,
                std::unique_ptr<VideoDecoderFactory> decoder_factory,
                PayloadTypePicker payload_types);
    ~VideoEngine() override;

    const std::vector<Codec>& send_codecs() const override { return send_codecs_; }
    const std::vector<Codec>& recv_codecs() const override { return recv_codecs_; }
    std::vector<RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override;

    std::unique_ptr<VideoMediaSendChannelInterface> CreateSendChannel(
        const Environment& env, Call* call, const MediaConfig& config, const VideoOptions& options,
        const CryptoOptions& crypto_options,
        VideoBitrateAllocatorFactory* bitrate_allocator_factory) override;
    std::unique_ptr<VideoMediaReceiveChannelInterface> CreateReceiveChannel(
        const Environment& env, Call* call, const MediaConfig& config, const VideoOptions& options,
        const CryptoOptions& crypto_options) override;

    // Null when the engine was made without one.
    VideoEncoderFactory* encoder_factory() const { return encoder_factory_.get(); }
    VideoDecoderFactory* decoder_factory() const { return decoder_factory_.get(); }

private:
    std::unique_ptr<VideoEncoderFactory> encoder_factory_;
    std::unique_ptr<VideoDecoderFactory> decoder_factory_;
    std::vector<Codec> send_codecs_;
    std::vector<Codec> recv_codecs_;
};

}  // namespace webrtc

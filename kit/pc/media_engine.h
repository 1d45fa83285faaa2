// The media engine a connection context hands out: the voice and video engines with the codecs
// this kit can send and receive, numbered with their payload types, and the RTP header
// extensions each can use. Content negotiation reads the lists; media channels are made from
// the engines.
#pragma once

#include <memory>
#include <vector>

#include "kit/audio/audio_state.h"
#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/call/call.h"
#include "kit/dtls/crypto_options.h"
#include "kit/media_base/audio_options.h"
#include "kit/media_base/codec.h"
#include "kit/pc/media_channel.h"
#include "kit/pc/rtp_parameters.h"

namespace webrtc {

class VoiceEngineInterface {
public:
    virtual ~VoiceEngineInterface() = default;
    // Most preferred first; the lists never change after construction.
    virtual const std::vector<Codec>& send_codecs() const = 0;
    virtual const std::vector<Codec>& recv_codecs() const = 0;
    virtual std::vector<RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const = 0;

    // The audio device side every Call of the engine plays into (its CallConfig's audio state).
    virtual scoped_refptr<AudioState> GetAudioState() const = 0;
    // Media channels of one voice section over `call`, on the worker thread.
    virtual std::unique_ptr<VoiceMediaSendChannelInterface> CreateSendChannel(
        const Environment& env, Call* call, const MediaConfig& config, const AudioOptions& options,
        const CryptoOptions& crypto_options) = 0;
    virtual std::unique_ptr<VoiceMediaReceiveChannelInterface> CreateReceiveChannel(
        const Environment& env, Call* call, const MediaConfig& config, const AudioOptions& options,
        const CryptoOptions& crypto_options) = 0;
};

class VideoEngineInterface {
public:
    virtual ~VideoEngineInterface() = default;
    // Most preferred first, each codec followed by its retransmission codec.
    virtual const std::vector<Codec>& send_codecs() const = 0;
    virtual const std::vector<Codec>& recv_codecs() const = 0;
    virtual std::vector<RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const = 0;
};

class MediaEngineInterface {
public:
    virtual ~MediaEngineInterface() = default;
    virtual VoiceEngineInterface& voice() = 0;
    virtual VideoEngineInterface& video() = 0;
    virtual const VoiceEngineInterface& voice() const = 0;
    virtual const VideoEngineInterface& video() const = 0;
};

// A media engine made of one voice and one video engine.
class CompositeMediaEngine final : public MediaEngineInterface {
public:
    CompositeMediaEngine(std::unique_ptr<VoiceEngineInterface> voice,
                         std::unique_ptr<VideoEngineInterface> video);

    VoiceEngineInterface& voice() override { return *voice_; }
    VideoEngineInterface& video() override { return *video_; }
    const VoiceEngineInterface& voice() const override { return *voice_; }
    const VideoEngineInterface& video() const override { return *video_; }

private:
    std::unique_ptr<VoiceEngineInterface> voice_;
    std::unique_ptr<VideoEngineInterface> video_;
};

}  // namespace webrtc

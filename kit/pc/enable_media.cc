/*
 * Puts a media factory into the dependencies, which the connection context later takes out and
 * asks for its media engine. That engine joins a voice and a video engine, built in this order
 * because the video engine is given the payload types voice already uses.
 */
#include <utility>

#include "kit/pc/media_factory.h"
#include "kit/pc/peer_connection_factory_dependencies.h"
#include "kit/pc/video_engine.h"
#include "kit/pc/voice_engine.h"

namespace webrtc {
namespace {

class BuiltinMediaFactory final : public MediaFactory {
public:
    std::unique_ptr<MediaEngineInterface> CreateMediaEngine(
        PeerConnectionFactoryDependencies& dependencies) override {
        // Moves the audio device module out, as the video factories are below, so one set of
        // dependencies serves one engine.
        auto voice = std::make_unique<VoiceEngine>(std::move(dependencies.adm));
        PayloadTypePicker payload_types;
        // Both lists are reserved, since a payload type may occur in just one of them.
        for (const Codec& codec : voice->send_codecs()) payload_types.Reserve(codec.id);
        for (const Codec& codec : voice->recv_codecs()) payload_types.Reserve(codec.id);
        auto video = std::make_unique<VideoEngine>(std::move(dependencies.video_encoder_factory),
                                                   std::move(dependencies.video_decoder_factory),
                                                   payload_types);
        return std::make_unique<CompositeMediaEngine>(std::move(voice), std::move(video));
    }

    std::unique_ptr<Call> CreateCall(const CallConfig& config) override {
        return Call::Create(config);
    }
};

}  // namespace

void EnableMedia(PeerConnectionFactoryDependencies& dependencies) {
    // Replaces a factory set earlier; it has to happen before the context is created, which moves
    // the factory out.
    dependencies.media_factory = std::make_unique<BuiltinMediaFactory>();
}

}  // namespace webrtc

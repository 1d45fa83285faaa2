// What a peer-connection factory and its connection context are built from. The threads are
// borrowed and must outlive everything made from the dependencies; the codec factories and the
// media factory are handed over.
#pragma once

#include <memory>
#include <optional>

#include "kit/audio/audio_device_module.h"
#include "kit/base/environment.h"
#include "kit/base/thread.h"
#include "kit/pc/media_factory.h"
#include "kit/video/video_codec_factory.h"

namespace webrtc {

struct PeerConnectionFactoryDependencies {
    std::optional<Environment> env;
    // Network (socket server: sockets, ICE, DTLS, SCTP), worker (media) and signaling threads.
    Thread* network_thread = nullptr;
    Thread* worker_thread = nullptr;
    Thread* signaling_thread = nullptr;
    std::unique_ptr<VideoEncoderFactory> video_encoder_factory;
    std::unique_ptr<VideoDecoderFactory> video_decoder_factory;
    // What the voice engine plays into and records from; none: no device.
    scoped_refptr<AudioDeviceModule> adm;
    // Set by EnableMedia; without it the context has no media engine.
    std::unique_ptr<MediaFactory> media_factory;
};

}  // namespace webrtc

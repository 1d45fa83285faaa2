// Makes the media side of a connection context: its media engine, and a Call for each
// connection. EnableMedia installs the kit's own.
#pragma once

#include <memory>

#include "kit/call/call.h"
#include "kit/pc/media_engine.h"

namespace webrtc {

struct PeerConnectionFactoryDependencies;

class MediaFactory {
public:
    virtual ~MediaFactory() = default;
    // Takes what it needs out of `dependencies` (the video codec factories).
    virtual std::unique_ptr<MediaEngineInterface> CreateMediaEngine(
        PeerConnectionFactoryDependencies& dependencies) = 0;
    // On the worker thread: the Call of one connection.
    virtual std::unique_ptr<Call> CreateCall(const CallConfig& config) = 0;
};

// Installs the kit's media factory in `dependencies`: the Opus voice engine and a video engine
// over the dependencies' video codec factories.
void EnableMedia(PeerConnectionFactoryDependencies& dependencies);

}  // namespace webrtc

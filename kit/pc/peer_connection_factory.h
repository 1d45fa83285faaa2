// The factory that makes the media objects connections share (tracks and their sources), over
// one connection context. Connections themselves are not made here: they build their transports
// from the context's parts.
//
// Tracks may be made from any thread: they hold no thread of their own.
#pragma once

#include <string>

#include "kit/base/environment.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"
#include "kit/pc/connection_context.h"
#include "kit/pc/media_stream_interface.h"

namespace webrtc {

class PeerConnectionFactoryInterface : public RefCountInterface {
public:
    // A new track on the source (which the track keeps alive), labelled `label`.
    virtual scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                                AudioSourceInterface* source) = 0;
    virtual scoped_refptr<VideoTrackInterface> CreateVideoTrack(
        scoped_refptr<VideoTrackSourceInterface> source, const std::string& label) = 0;

protected:
    ~PeerConnectionFactoryInterface() override = default;
};

class PeerConnectionFactory : public PeerConnectionFactoryInterface {
public:
    const Environment& env() const { return env_; }

    scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                        AudioSourceInterface* source) override;
    scoped_refptr<VideoTrackInterface> CreateVideoTrack(
        scoped_refptr<VideoTrackSourceInterface> source, const std::string& label) override;

protected:
    PeerConnectionFactory(const Environment& env, scoped_refptr<ConnectionContext> context);
    ~PeerConnectionFactory() override;

    ConnectionContext* context() const { return context_.get(); }

private:
    const Environment env_;
    const scoped_refptr<ConnectionContext> context_;
};

}  // namespace webrtc

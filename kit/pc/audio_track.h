// A local audio track over an audio source, whose PCM reaches the sinks added to the track.
#pragma once

#include <string>

#include "kit/base/scoped_refptr.h"
#include "kit/pc/media_stream_interface.h"
#include "kit/pc/media_stream_track.h"

namespace webrtc {

class AudioTrack
    : public MediaStreamTrack<AudioTrackInterface, AudioSourceInterface, AudioTrackSinkInterface> {
public:
    static scoped_refptr<AudioTrack> Create(const std::string& id,
                                            const scoped_refptr<AudioSourceInterface>& source);

    std::string kind() const override { return kAudioKind; }
    AudioSourceInterface* GetSource() const override { return source(); }
    void AddSink(AudioTrackSinkInterface* sink) override;
    void RemoveSink(AudioTrackSinkInterface* sink) override;

protected:
    AudioTrack(const std::string& id, const scoped_refptr<AudioSourceInterface>& source);
    ~AudioTrack() override;
};

}  // namespace webrtc

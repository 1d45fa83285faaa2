// A live local audio source with the options it was made with. Subclasses that produce PCM keep
// their own sinks; this base holds none.
#pragma once

#include "kit/base/scoped_refptr.h"
#include "kit/media_base/audio_options.h"
#include "kit/pc/media_stream_interface.h"

namespace webrtc {

class LocalAudioSource : public AudioSourceInterface {
public:
    // Null options: none set.
    static scoped_refptr<LocalAudioSource> Create(const AudioOptions* options);

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    const AudioOptions options() const override { return options_; }

    void AddSink(AudioTrackSinkInterface* /*sink*/) override {}
    void RemoveSink(AudioTrackSinkInterface* /*sink*/) override {}

protected:
    LocalAudioSource() = default;
    explicit LocalAudioSource(const AudioOptions* options);
    ~LocalAudioSource() override = default;

private:
    AudioOptions options_;
};

}  // namespace webrtc

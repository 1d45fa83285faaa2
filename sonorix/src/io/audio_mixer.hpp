#pragma once

#include "io/base_io.hpp"

namespace sonorix::io {

// Mixes one 10 ms frame per remote source into one frame: the average of the sources, sample by
// sample, so one source passes unchanged and two at full scale stay at full scale.
FrameBuffer mix_audio_frames(const AudioFrames& frames, size_t frameSize);

// An audio writer that mixes every batch and hands the mixed frame to on_data().
class AudioMixer : public AudioWriter {
public:
    ~AudioMixer() override;

    void send_frames(const AudioFrames& frames) override;

    // One mixed frame of the sink's frame size.
    virtual void on_data(FrameBuffer frame) = 0;

protected:
    explicit AudioMixer(media::BaseSink* sink);
};

} // namespace sonorix::io

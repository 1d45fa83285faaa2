// Mixes the receive streams for playout. Every added source is asked for exactly one frame per
// Mix, whether or not it makes it into the mix (its raw audio sink sees every period), and the
// three loudest are summed.
//
//   auto mixer = AudioMixerImpl::Create();
//   mixer->AddSource(stream);            // any thread
//   mixer->Mix(2, &frame);               // the device's thread, every 10 ms
//   mixer->RemoveSource(stream);         // waits for a Mix in progress
#ifndef KIT_AUDIO_AUDIO_MIXER_H_
#define KIT_AUDIO_AUDIO_MIXER_H_

#include <cstddef>
#include <mutex>
#include <vector>

#include "kit/audio/audio_frame.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {

class AudioMixer : public RefCountInterface {
public:
    class Source {
    public:
        enum class AudioFrameInfo { kNormal, kMuted, kError };

        // Fills `audio_frame` with the next 10 ms at `sample_rate_hz` (any channel count).
        virtual AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz,
                                                     AudioFrame* audio_frame) = 0;
        virtual int Ssrc() const = 0;
        virtual int PreferredSampleRate() const = 0;

    protected:
        virtual ~Source() = default;
    };

    // False when the source is already there.
    virtual bool AddSource(Source* source) = 0;
    // Returns once no Mix is using the source any more.
    virtual void RemoveSource(Source* source) = 0;
    // 10 ms of the mix with `number_of_channels` (1 or 2) at the mixing rate (48 kHz).
    virtual void Mix(size_t number_of_channels, AudioFrame* audio_frame_for_mixing) = 0;
};

class AudioMixerImpl : public AudioMixer {
public:
    static constexpr int kMixingRateHz = 48000;
    static constexpr size_t kMaximumAmountOfMixedAudioSources = 3;

    static scoped_refptr<AudioMixerImpl> Create();

    bool AddSource(Source* source) override;
    void RemoveSource(Source* source) override;
    void Mix(size_t number_of_channels, AudioFrame* audio_frame_for_mixing) override;

protected:
    AudioMixerImpl() = default;

private:
    struct Entry {
        Source* source;
        AudioFrame frame;
        double energy = 0;
    };

    // Held for the whole of Mix, so RemoveSource waits for it.
    std::mutex mutex_;
    std::vector<Entry> sources_;
    std::vector<Entry*> audible_;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_MIXER_H_

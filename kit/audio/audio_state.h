// The engine's side of the audio device: one per peer-connection factory. It registers its
// AudioTransport with the device module, starts playout while there are receive streams and
// stops it after the last, mixes the receive streams on every playout pull, and hands recorded
// audio to the send streams that take it from the device.
//
//   auto state = AudioState::Create({.audio_mixer = AudioMixerImpl::Create(),
//                                    .audio_device_module = adm});
//   state->AddReceivingStream(stream);     // the device starts pulling
//   state->RemoveReceivingStream(stream);  // the last one: playout stops
//
// Threads: the Add/Remove/Set calls come from the worker thread; the transport is called on the
// device's thread. No lock of this class is held while it calls into the device module.
#ifndef KIT_AUDIO_AUDIO_STATE_H_
#define KIT_AUDIO_AUDIO_STATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kit/audio/audio_device_module.h"
#include "kit/audio/audio_frame.h"
#include "kit/audio/audio_mixer.h"
#include "kit/audio/audio_transport.h"
#include "kit/audio/remix_resampler.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {

// A send stream that takes its audio from the device.
class AudioSender {
public:
    virtual void SendAudioData(std::unique_ptr<AudioFrame> audio_frame) = 0;

protected:
    virtual ~AudioSender() = default;
};

// What the device module calls: playout pulls mix the receive streams; recorded audio goes to
// every registered sender.
class AudioTransportImpl : public AudioTransport {
public:
    explicit AudioTransportImpl(AudioMixer* mixer);
    ~AudioTransportImpl() override;

    int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                    size_t nBytesPerSample, size_t nChannels,
                                    uint32_t samplesPerSec, uint32_t totalDelayMS,
                                    int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                    uint32_t& newMicLevel) override;
    // nSamplesOut gets the samples written over all channels. 16-bit samples, 1 or 2 channels,
    // 8 to 192 kHz; anything else gets -1 and nothing written.
    int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                             uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                             int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

    void UpdateAudioSenders(std::vector<AudioSender*> senders);

private:
    AudioMixer* const mixer_;
    // Playout: used on the device's thread only.
    AudioFrame mixed_;
    RemixResampler playout_converter_;
    std::vector<int16_t> converted_;
    // Recording.
    std::mutex senders_mutex_;
    std::vector<AudioSender*> senders_;
    RemixResampler capture_converter_;
};

class AudioState : public RefCountInterface {
public:
    struct Config {
        scoped_refptr<AudioMixer> audio_mixer;
        scoped_refptr<AudioDeviceModule> audio_device_module;
    };

    // Registers the transport with the device module (when there is one).
    static scoped_refptr<AudioState> Create(const Config& config);

    AudioTransport* audio_transport() { return &transport_; }
    AudioMixer* mixer() const { return config_.audio_mixer.get(); }

    // Whether playout may run (on by default); off stops it even with receive streams.
    void SetPlayout(bool enabled);
    // Whether recording may run while there are senders (on by default).
    void SetRecording(bool enabled);

    void AddReceivingStream(AudioMixer::Source* stream);
    // Waits for a playout pull that is using the stream.
    void RemoveReceivingStream(AudioMixer::Source* stream);
    void AddSendingStream(AudioSender* stream);
    void RemoveSendingStream(AudioSender* stream);

protected:
    explicit AudioState(const Config& config);
    ~AudioState() override;

private:
    void UpdatePlayout();
    void UpdateRecording();

    const Config config_;
    AudioTransportImpl transport_;
    std::set<AudioMixer::Source*> receiving_streams_;
    std::set<AudioSender*> sending_streams_;
    bool playout_enabled_ = true;
    bool recording_enabled_ = true;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_STATE_H_

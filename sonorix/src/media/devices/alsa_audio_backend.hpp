#pragma once

#include <wrtc/utils/sync_helper.hpp>

#include "media/devices/audio_backend.hpp"

namespace sonorix::media::devices {

// Audio devices through ALSA: every PCM that ALSA's name hints list (with ALSA's `default`
// reaching PulseAudio or PipeWire where they run), opened by its name.
//
// A stream runs one thread that moves one buffer at a time and waits on the device's poll
// descriptors, so stopping never waits for a device that stalls. Devices without a clock of
// their own (ALSA's `null`, a `file` PCM over it) would move their whole input at once: the
// thread never moves more than 101 buffers per 100 buffer durations on `clock`, which holds them
// to real time while leaving a real device, whose clock may run a little fast, always ahead of
// the limit.
class AlsaAudioBackend final : public AudioBackend {
public:
    explicit AlsaAudioBackend(
        const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());

    std::vector<AudioDeviceEntry> devices() override;
    std::unique_ptr<AudioStream> open(const AudioStreamConfig& config,
                                      AudioStreamCallbacks callbacks) override;

private:
    const wrtc::utils::PacingClock& clock_;
};

} // namespace sonorix::media::devices

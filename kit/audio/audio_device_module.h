// The audio device module: what the engine records from and plays into. The engine registers
// its AudioTransport, then initialises and starts playout and recording as it needs them; the
// module calls the transport on a thread of its own. Calls answer 0 on success and -1 on
// failure unless they return a value of their own.
#ifndef KIT_AUDIO_AUDIO_DEVICE_MODULE_H_
#define KIT_AUDIO_AUDIO_DEVICE_MODULE_H_

#include <cstdint>
#include <optional>

#include "kit/audio/audio_transport.h"
#include "kit/base/ref_count.h"

namespace webrtc {

// Callers must provide name buffers of this many bytes: an array parameter decays to a pointer, so
// the compiler does not check the length and sizeof inside an implementation gives the pointer's
// size.
inline constexpr int kAdmMaxDeviceNameSize = 128;
inline constexpr int kAdmMaxGuidSize = 128;

// Apart from the destructor every method is pure virtual, so a method added here must be added to
// each concrete module before that module can be instantiated. Lifetime follows the reference
// count of RefCountInterface.
class AudioDeviceModule : public RefCountInterface {
public:
    // The values are implicit and count up from 0, so a new entry in the middle would renumber
    // those after it.
    enum AudioLayer {
        kPlatformDefaultAudio = 0,
        kWindowsCoreAudio,
        kWindowsCoreAudio2,
        kLinuxAlsaAudio,
        kLinuxPulseAudio,
        kAndroidJavaAudio,
        kAndroidOpenSLESAudio,
        kAndroidJavaInputAndOpenSLESOutputAudio,
        kAndroidAAudioAudio,
        kAndroidJavaInputAndAAudioOutputAudio,
        kDummyAudio,
    };
    // Stops the build when an entry is added or removed before kDummyAudio, which would shift the
    // numbers.
    static_assert(kDummyAudio == 10);

    // The values are negative so that they cannot equal a uint16_t device index. Pass them as this
    // type: a cast to uint16_t would turn -2 into index 65534.
    enum WindowsDeviceType {
        kDefaultCommunicationDevice = -1,
        kDefaultDevice = -2,
    };

    // Playout statistics a device may keep.
    struct Stats {
        // The fields are running totals, so a rate or an average over a period comes from the
        // difference between two snapshots.
        double synthesized_samples_duration_s = 0;
        uint64_t synthesized_samples_events = 0;
        double total_samples_duration_s = 0;
        // Adds up the delay of each sample, so dividing by total_samples_count gives the mean: 480
        // samples at 0.02 s add 9.6, and 9.6 / 480 is 0.02 again.
        double total_playout_delay_s = 0;
        uint64_t total_samples_count = 0;
    };

    ~AudioDeviceModule() override = default;

    // The layer comes back through the pointer because the return value is the status.
    virtual int32_t ActiveAudioLayer(AudioLayer* audioLayer) const = 0;
    virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;

    virtual int32_t Init() = 0;
    virtual int32_t Terminate() = 0;
    virtual bool Initialized() const = 0;

    // The count is signed 16-bit while the index taken by the name and selection calls is
    // unsigned, so check for a negative count before using it as a loop bound.
    virtual int16_t PlayoutDevices() = 0;
    virtual int16_t RecordingDevices() = 0;
    virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;
    virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                        char guid[kAdmMaxGuidSize]) = 0;

    virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
    // An overload separate from the index one: a WindowsDeviceType argument matches it exactly,
    // while a plain integer can only go to the uint16_t version.
    virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
    virtual int32_t SetRecordingDevice(uint16_t index) = 0;
    virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;

    // Two results are in play here: the return value says whether the query worked, and available
    // holds the answer, to be read only after a 0.
    virtual int32_t PlayoutIsAvailable(bool* available) = 0;
    virtual int32_t InitPlayout() = 0;
    virtual bool PlayoutIsInitialized() const = 0;
    virtual int32_t RecordingIsAvailable(bool* available) = 0;
    virtual int32_t InitRecording() = 0;
    virtual bool RecordingIsInitialized() const = 0;

    virtual int32_t StartPlayout() = 0;
    virtual int32_t StopPlayout() = 0;
    virtual bool Playing() const = 0;
    virtual int32_t StartRecording() = 0;
    virtual int32_t StopRecording() = 0;
    virtual bool Recording() const = 0;

    virtual int32_t InitSpeaker() = 0;
    virtual bool SpeakerIsInitialized() const = 0;
    virtual int32_t InitMicrophone() = 0;
    virtual bool MicrophoneIsInitialized() const = 0;

    virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
    // The volume is in the device's own units, so scale it between MinSpeakerVolume and
    // MaxSpeakerVolume rather than assuming a percentage.
    virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
    virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
    virtual int32_t MaxSpeakerVolume(uint32_t* maxVolume) const = 0;
    virtual int32_t MinSpeakerVolume(uint32_t* minVolume) const = 0;

    virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
    virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
    virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
    virtual int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const = 0;
    virtual int32_t MinMicrophoneVolume(uint32_t* minVolume) const = 0;

    virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
    virtual int32_t SetSpeakerMute(bool enable) = 0;
    virtual int32_t SpeakerMute(bool* enabled) const = 0;

    virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
    virtual int32_t SetMicrophoneMute(bool enable) = 0;
    virtual int32_t MicrophoneMute(bool* enabled) const = 0;

    virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
    virtual int32_t SetStereoPlayout(bool enable) = 0;
    virtual int32_t StereoPlayout(bool* enabled) const = 0;
    virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
    virtual int32_t SetStereoRecording(bool enable) = 0;
    virtual int32_t StereoRecording(bool* enabled) const = 0;

    virtual int32_t PlayoutDelay(uint16_t* delayMS) const = 0;

    // These three answer directly as bool, unlike the availability queries above, so there is no
    // separate failure status.
    virtual bool BuiltInAECIsAvailable() const = 0;
    virtual bool BuiltInAGCIsAvailable() const = 0;
    virtual bool BuiltInNSIsAvailable() const = 0;
    virtual int32_t EnableBuiltInAEC(bool enable) = 0;
    virtual int32_t EnableBuiltInAGC(bool enable) = 0;
    virtual int32_t EnableBuiltInNS(bool enable) = 0;

    virtual int32_t GetPlayoutUnderrunCount() const = 0;
    // An empty optional means that no statistics are kept, which differs from a Stats whose totals
    // are still zero.
    virtual std::optional<Stats> GetStats() const = 0;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_DEVICE_MODULE_H_

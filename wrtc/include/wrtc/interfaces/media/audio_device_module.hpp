// The audio device the factory gives the kit. Real microphones and speakers are handled by the
// media sources and sinks, so this device records nothing; while playout runs it pulls 10 ms of
// audio from the kit every 10 ms on a thread of its own and throws it away. Those pulls are what
// drive the kit's receive side: decoding, mixing and the raw audio sinks of incoming channels.
//
//   auto adm = webrtc::make_ref_counted<wrtc::interfaces::media::AudioDeviceModule>();
//   adm->RegisterAudioCallback(transport);
//   adm->InitPlayout();
//   adm->StartPlayout();    // pulls start; -1 without InitPlayout
//   adm->StopPlayout();     // waits for a pull in progress and ends the thread
//
// The pulls keep to a drift-free schedule on the kit clock: each is due 10 ms after the one
// before, and after a stall the missed pulls run back to back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <wrtc/utils/safe_thread.hpp>

#include "kit/audio/audio_device_module.h"

namespace wrtc::interfaces::media {

class AudioDeviceModule : public webrtc::AudioDeviceModule {
public:
    AudioDeviceModule() = default;
    ~AudioDeviceModule() override;

    int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
    int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;
    int16_t PlayoutDevices() override;
    int16_t RecordingDevices() override;
    int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
    int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                                char guid[webrtc::kAdmMaxGuidSize]) override;
    int32_t SetPlayoutDevice(uint16_t index) override;
    int32_t SetPlayoutDevice(WindowsDeviceType device) override;
    int32_t SetRecordingDevice(uint16_t index) override;
    int32_t SetRecordingDevice(WindowsDeviceType device) override;
    int32_t PlayoutIsAvailable(bool* available) override;
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override;
    int32_t RecordingIsAvailable(bool* available) override;
    int32_t InitRecording() override;
    bool RecordingIsInitialized() const override;
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override;
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override;
    int32_t InitSpeaker() override;
    bool SpeakerIsInitialized() const override;
    int32_t InitMicrophone() override;
    bool MicrophoneIsInitialized() const override;
    int32_t SpeakerVolumeIsAvailable(bool* available) override;
    int32_t SetSpeakerVolume(uint32_t volume) override;
    int32_t SpeakerVolume(uint32_t* volume) const override;
    int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
    int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
    int32_t MicrophoneVolumeIsAvailable(bool* available) override;
    int32_t SetMicrophoneVolume(uint32_t volume) override;
    int32_t MicrophoneVolume(uint32_t* volume) const override;
    int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
    int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
    int32_t SpeakerMuteIsAvailable(bool* available) override;
    int32_t SetSpeakerMute(bool enable) override;
    int32_t SpeakerMute(bool* enabled) const override;
    int32_t MicrophoneMuteIsAvailable(bool* available) override;
    int32_t SetMicrophoneMute(bool enable) override;
    int32_t MicrophoneMute(bool* enabled) const override;
    int32_t StereoPlayoutIsAvailable(bool* available) const override;
    int32_t SetStereoPlayout(bool enable) override;
    int32_t StereoPlayout(bool* enabled) const override;
    int32_t StereoRecordingIsAvailable(bool* available) const override;
    int32_t SetStereoRecording(bool enable) override;
    int32_t StereoRecording(bool* enabled) const override;
    int32_t PlayoutDelay(uint16_t* delayMS) const override;
    bool BuiltInAECIsAvailable() const override;
    bool BuiltInAGCIsAvailable() const override;
    bool BuiltInNSIsAvailable() const override;
    int32_t EnableBuiltInAEC(bool enable) override;
    int32_t EnableBuiltInAGC(bool enable) override;
    int32_t EnableBuiltInNS(bool enable) override;
    int32_t GetPlayoutUnderrunCount() const override;
    std::optional<Stats> GetStats() const override;

    // Starts the pull loop (when enabled) or ends it.
    void update_processing(bool enabled);
    // One pull, then the next one scheduled; runs on the module's thread.
    void process_frame_p();

private:
    void stop_thread();

    std::atomic<bool> playoutInitialized{false};
    bool playing = false;
    mutable std::mutex mutex;
    webrtc::AudioTransport* transport = nullptr;
    bool started = false;
    std::unique_ptr<utils::SafeThread> thread;
    // Only touched on the module's thread.
    int64_t nextPullTime = 0;
    // 10 ms of 16-bit stereo at 96 kHz.
    std::array<int16_t, 960 * 2> buffer{};
};

}  // namespace wrtc::interfaces::media

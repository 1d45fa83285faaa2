/*
 * Checks how audio from several sources is mixed and played, and how recorded audio reaches the
 * senders, with fakes for the sources, the device and the senders. The first tests call the mixer
 * directly: a source fills its frame with a constant, so a mixed sample is a sum that can be
 * worked out by hand. The later ones put such sources behind an audio state and call the transport
 * it registered with the fake device, so the test takes the device's part and pulls or pushes 10
 * ms blocks. Results are read from counters and lists the fakes keep.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/audio_mixer.h"
#include "kit/audio/audio_state.h"
#include "kit/audio/testing/tone.h"

namespace webrtc {
namespace {

using Info = AudioMixer::Source::AudioFrameInfo;

// A source of a constant value (or a tone), counting how often it is asked.
class FakeSource : public AudioMixer::Source {
public:
    explicit FakeSource(int16_t value, size_t channels = 1, Info info = Info::kNormal)
        : value_(value), channels_(channels), info_(info) {}

    // Fills 10 ms of interleaved samples at the rate asked for: at 48000 that is 480 per channel,
    // so 960 values for a stereo source. The frame is filled even when info_ is kMuted or kError,
    // so a mixer that ignored the returned info would let the value be heard.
    Info GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) override {
        // The flag spans the whole body, so another thread that reads it as true knows a mix is
        // still inside this source.
        in_call_.store(true);
        ++calls;
        const size_t samples = static_cast<size_t>(sample_rate_hz / 100);
        std::vector<int16_t> data(samples * channels_, value_);
        if (tone_) data = tone_->Next(samples, channels_);
        frame->UpdateFrame(0, data.data(), samples, sample_rate_hz, channels_);
        in_call_.store(false);
        return info_;
    }
    int Ssrc() const override { return 1; }
    int PreferredSampleRate() const override { return 48000; }

    // Once set, the tone replaces the constant value. The generator is fixed at 48000, so the
    // pitch is right only when the mixer asks for that rate.
    void PlayTone(double frequency) { tone_.emplace(frequency, 48000); }
    bool in_call() const { return in_call_.load(); }

    // Atomic, as is in_call_, because one test mixes on a second thread while the test thread uses
    // the source.
    std::atomic<int> calls{0};

private:
    int16_t value_;
    size_t channels_;
    Info info_;
    std::optional<test::SineGenerator> tone_;
    std::atomic<bool> in_call_{false};
};

TEST(AudioMixerTest, AsksEverySourceOnceAndMixesTheThreeLoudest) {
    auto mixer = AudioMixerImpl::Create();
    // The muted and the failed source carry 5000, far above the others, so letting either in would
    // shift the sum unmistakably.
    FakeSource a(100), b(-400), c(300), d(200), muted(5000, 1, Info::kMuted),
        broken(5000, 1, Info::kError);
    for (FakeSource* s : {&a, &b, &c, &d, &muted, &broken}) EXPECT_TRUE(mixer->AddSource(s));
    // A source already in the mixer is refused; the call counts of 1 below also show that it was
    // not entered twice.
    EXPECT_FALSE(mixer->AddSource(&a));
    AudioFrame out;
    mixer->Mix(1, &out);
    for (FakeSource* s : {&a, &b, &c, &d, &muted, &broken}) EXPECT_EQ(s->calls, 1);
    ASSERT_EQ(out.samples_per_channel_, 480u);
    EXPECT_EQ(out.sample_rate_hz_, 48000);
    // -400, 300 and 200 are the loudest; the muted and failed sources are left out.
    EXPECT_EQ(out.data()[0], -400 + 300 + 200);
    // The same sum as at sample 0 (-400 + 300 + 200 = 100), so the gain is flat over the whole
    // block.
    EXPECT_EQ(out.data()[479], 100);

    mixer->RemoveSource(&b);
    mixer->Mix(1, &out);
    EXPECT_EQ(b.calls, 1);
    // With b gone, a moves up from fourth place into the loudest three and counts in full from the
    // first sample, with no fade-in.
    EXPECT_EQ(out.data()[0], 100 + 300 + 200);
}

TEST(AudioMixerTest, ConvertsChannelsAndSaturates) {
    auto mixer = AudioMixerImpl::Create();
    FakeSource mono(30000), stereo(10000, 2);
    mixer->AddSource(&mono);
    mixer->AddSource(&stereo);
    AudioFrame out;
    mixer->Mix(2, &out);
    ASSERT_EQ(out.num_channels_, 2u);
    // The mono source goes to both channels: 30000 + 10000 = 40000 is clamped to 32767, where a
    // 16-bit wrap would give -25536.
    EXPECT_EQ(out.data()[0], 32767);
    mixer->RemoveSource(&mono);
    mixer->Mix(1, &out);
    ASSERT_EQ(out.num_channels_, 1u);
    // Stereo to mono averages the two channels; adding them would give 20000.
    EXPECT_EQ(out.data()[0], 10000);
    // Nothing to mix: silence.
    mixer->RemoveSource(&stereo);
    // out still holds the 10000 of the previous mix, so a zero here means an empty mix replaces
    // old content rather than leaving the frame alone.
    mixer->Mix(2, &out);
    EXPECT_EQ(out.data()[0], 0);
    EXPECT_EQ(out.samples_per_channel_, 480u);
}

// RemoveSource returns only when no Mix is inside the source any more.
TEST(AudioMixerTest, RemoveSourceWaitsForAMixInProgress) {
    auto mixer = AudioMixerImpl::Create();
    FakeSource source(1);
    std::atomic<bool> done{false};
    std::thread device([&] {
        AudioFrame out;
        while (!done.load()) mixer->Mix(2, &out);
    });
    // Many rounds, so that some removals fall while the device thread is in the middle of a mix.
    for (int i = 0; i < 2000; ++i) {
        mixer->AddSource(&source);
        mixer->RemoveSource(&source);
        // After removal nothing can enter the source again until the next AddSource, so a true
        // flag here could only come from a mix that RemoveSource failed to wait for.
        ASSERT_FALSE(source.in_call());
    }
    // Must come before join, since the device thread loops until it sees this flag.
    done.store(true);
    device.join();
}

// A device without hardware: the playout calls succeed, are counted and switch playing_, while
// registrations are logged in order. The other calls are stubs that report failure, false or no
// value, except Init, which returns 0.
class FakeAdm : public AudioDeviceModule {
public:
    int32_t RegisterAudioCallback(AudioTransport* transport) override {
        transport_ = transport;
        registrations.push_back(transport);
        return 0;
    }
    int32_t InitPlayout() override {
        ++init_playout;
        return 0;
    }
    int32_t StartPlayout() override {
        ++start_playout;
        playing_ = true;
        return 0;
    }
    int32_t StopPlayout() override {
        ++stop_playout;
        playing_ = false;
        return 0;
    }
    bool Playing() const override { return playing_; }
    // Recording can be neither prepared nor started, which makes this the device that cannot
    // record in the sender test below.
    int32_t InitRecording() override { return -1; }
    int32_t StartRecording() override { return -1; }
    bool Recording() const override { return false; }

    int32_t ActiveAudioLayer(AudioLayer*) const override { return -1; }
    int32_t Init() override { return 0; }
    int32_t Terminate() override { return -1; }
    bool Initialized() const override { return false; }
    int16_t PlayoutDevices() override { return -1; }
    int16_t RecordingDevices() override { return -1; }
    int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t SetPlayoutDevice(uint16_t) override { return -1; }
    int32_t SetPlayoutDevice(WindowsDeviceType) override { return -1; }
    int32_t SetRecordingDevice(uint16_t) override { return -1; }
    int32_t SetRecordingDevice(WindowsDeviceType) override { return -1; }
    int32_t PlayoutIsAvailable(bool*) override { return -1; }
    bool PlayoutIsInitialized() const override { return false; }
    int32_t RecordingIsAvailable(bool*) override { return -1; }
    bool RecordingIsInitialized() const override { return false; }
    int32_t StopRecording() override { return -1; }
    int32_t InitSpeaker() override { return -1; }
    bool SpeakerIsInitialized() const override { return false; }
    int32_t InitMicrophone() override { return -1; }
    bool MicrophoneIsInitialized() const override { return false; }
    int32_t SpeakerVolumeIsAvailable(bool*) override { return -1; }
    int32_t SetSpeakerVolume(uint32_t) override { return -1; }
    int32_t SpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MicrophoneVolumeIsAvailable(bool*) override { return -1; }
    int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
    int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t SpeakerMuteIsAvailable(bool*) override { return -1; }
    int32_t SetSpeakerMute(bool) override { return -1; }
    int32_t SpeakerMute(bool*) const override { return -1; }
    int32_t MicrophoneMuteIsAvailable(bool*) override { return -1; }
    int32_t SetMicrophoneMute(bool) override { return -1; }
    int32_t MicrophoneMute(bool*) const override { return -1; }
    int32_t StereoPlayoutIsAvailable(bool*) const override { return -1; }
    int32_t SetStereoPlayout(bool) override { return -1; }
    int32_t StereoPlayout(bool*) const override { return -1; }
    int32_t StereoRecordingIsAvailable(bool*) const override { return -1; }
    int32_t SetStereoRecording(bool) override { return -1; }
    int32_t StereoRecording(bool*) const override { return -1; }
    int32_t PlayoutDelay(uint16_t*) const override { return -1; }
    bool BuiltInAECIsAvailable() const override { return false; }
    bool BuiltInAGCIsAvailable() const override { return false; }
    bool BuiltInNSIsAvailable() const override { return false; }
    int32_t EnableBuiltInAEC(bool) override { return -1; }
    int32_t EnableBuiltInAGC(bool) override { return -1; }
    int32_t EnableBuiltInNS(bool) override { return -1; }
    int32_t GetPlayoutUnderrunCount() const override { return -1; }
    std::optional<Stats> GetStats() const override { return std::nullopt; }

    // The transport registered last; tests call it the way a device would ask for or deliver
    // audio.
    AudioTransport* transport_ = nullptr;
    // Every pointer passed in, null included, so that the order of registering and taking back can
    // be checked.
    std::vector<AudioTransport*> registrations;
    int init_playout = 0, start_playout = 0, stop_playout = 0;

private:
    bool playing_ = false;
};

// Playout runs exactly while there is a receive stream and playout is allowed; the transport
// is registered for the state's lifetime.
TEST(AudioStateTest, PlaysWhileThereAreReceiveStreams) {
    auto adm = make_ref_counted<FakeAdm>();
    FakeSource one(1), two(2);
    {
        // The inner scope destroys the state while adm and both sources are still alive, so what
        // its destructor did to the device can be read afterwards.
        auto state = AudioState::Create({AudioMixerImpl::Create(), adm});
        ASSERT_EQ(adm->registrations.size(), 1u);
        EXPECT_EQ(adm->registrations[0], state->audio_transport());
        EXPECT_FALSE(adm->Playing());
        state->AddReceivingStream(&one);
        state->AddReceivingStream(&two);
        // The second stream finds playout already running and must not start it again.
        EXPECT_EQ(adm->start_playout, 1);
        EXPECT_EQ(adm->init_playout, 1);
        state->RemoveReceivingStream(&one);
        EXPECT_TRUE(adm->Playing());
        state->SetPlayout(false);
        EXPECT_FALSE(adm->Playing());
        state->SetPlayout(true);
        EXPECT_TRUE(adm->Playing());
        state->RemoveReceivingStream(&two);
        EXPECT_FALSE(adm->Playing());
        // Starts: the first stream and SetPlayout(true). Stops: SetPlayout(false) and the removal
        // of the last stream.
        EXPECT_EQ(adm->start_playout, 2);
        EXPECT_EQ(adm->stop_playout, 2);
        state->AddReceivingStream(&one);
    }
    // Destroyed while playing: playout stops and the transport is taken back.
    EXPECT_FALSE(adm->Playing());
    ASSERT_EQ(adm->registrations.size(), 2u);
    EXPECT_EQ(adm->registrations[1], nullptr);
}

// A pull at the device's format gets the mix of the receive streams, resampled: a 440 Hz tone
// of a mono stream comes out at 96 kHz stereo on both channels.
TEST(AudioStateTest, PlayoutPullDeliversTheMixAtTheDeviceFormat) {
    auto adm = make_ref_counted<FakeAdm>();
    auto state = AudioState::Create({AudioMixerImpl::Create(), adm});
    FakeSource tone(0);
    tone.PlayTone(440);
    state->AddReceivingStream(&tone);
    std::vector<int16_t> played;
    // 960 samples per channel, 10 ms at 96000, times two channels.
    std::vector<int16_t> buffer(1920);
    for (int i = 0; i < 100; ++i) {
        size_t written = 0;
        int64_t elapsed = 0, ntp = 0;
        // The 4 is bytes per sample over all channels: two channels of 16 bits.
        ASSERT_EQ(adm->transport_->NeedMorePlayData(960, 4, 2, 96000, buffer.data(), written,
                                                   &elapsed, &ntp),
                  0);
        // The count covers both channels, not samples per channel.
        EXPECT_EQ(written, 1920u);
        EXPECT_EQ(elapsed, -1);
        played.insert(played.end(), buffer.begin(), buffer.end());
    }
    // One 10 ms pull asks the source exactly once, although the device's rate is twice the
    // source's.
    EXPECT_EQ(tone.calls, 100);
    for (size_t channel : {0u, 1u}) {
        const auto mono = test::Channel(played, 2, channel);
        // Skips the first 100 ms of each channel (9600 samples at 96000) and measures the
        // remaining 900 ms.
        EXPECT_NEAR(*test::EstimateFrequency(std::span(mono).subspan(9600), 96000), 440, 0.5);
    }
    // Starts at a nonzero value so that the zero below proves the refused call sets it.
    size_t written = 7;
    // Two bytes per sample cannot hold two 16-bit channels, so the format is rejected.
    EXPECT_EQ(adm->transport_->NeedMorePlayData(960, 2, 2, 96000, buffer.data(), written, nullptr,
                                                nullptr),
              -1);
    EXPECT_EQ(written, 0u);
}

class CountingSender : public AudioSender {
public:
    void SendAudioData(std::unique_ptr<AudioFrame> frame) override {
        // Keeps a copy, because the frame passed in is freed when this call returns.
        frames.push_back(*frame);
    }
    std::vector<AudioFrame> frames;
};

// Recorded audio reaches every sender (more than two channels mixed down to two); a device
// that cannot record is not an error.
TEST(AudioStateTest, RecordedAudioGoesToTheSenders) {
    auto adm = make_ref_counted<FakeAdm>();
    auto state = AudioState::Create({AudioMixerImpl::Create(), adm});
    CountingSender a, b;
    state->AddSendingStream(&a);
    state->AddSendingStream(&b);
    // All six channels hold 600, so a mixdown by averaging keeps 600 while plain adding would
    // raise it.
    std::vector<int16_t> six(480 * 6, 600);
    uint32_t level = 9;
    // 12 bytes per sample is six channels of 16 bits.
    EXPECT_EQ(state->audio_transport()->RecordedDataIsAvailable(six.data(), 480, 12, 6, 48000, 0,
                                                                0, 0, false, level),
              0);
    state->RemoveSendingStream(&b);
    EXPECT_EQ(state->audio_transport()->RecordedDataIsAvailable(six.data(), 480, 12, 6, 48000, 0,
                                                                0, 0, false, level),
              0);
    ASSERT_EQ(a.frames.size(), 2u);
    ASSERT_EQ(b.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].num_channels_, 2u);
    EXPECT_EQ(a.frames[0].samples_per_channel_, 480u);
    EXPECT_EQ(a.frames[0].data()[0], 600);
    // Two bytes per sample contradicts six channels, so the block is refused.
    EXPECT_EQ(state->audio_transport()->RecordedDataIsAvailable(six.data(), 480, 2, 6, 48000, 0,
                                                                0, 0, false, level),
              -1);
}

}  // namespace
}  // namespace webrtc

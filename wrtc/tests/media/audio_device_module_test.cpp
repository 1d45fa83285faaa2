#include <wrtc/interfaces/media/audio_device_module.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/event.h"
#include "kit/base/fake_clock.h"
#include "kit/base/thread.h"

namespace wrtc::interfaces::media {
namespace {

using webrtc::TimeDelta;

// Threads of the process. The thread sanitizer adds one of its own when the process starts its
// first thread, so one is started and joined first: the count then moves only with ours.
size_t ThreadCount() {
    static const bool settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

// Records every pull (its kit-clock time and arguments) and can hold one pull back.
class PullRecorder : public webrtc::AudioTransport {
public:
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                    int32_t, uint32_t, bool, uint32_t&) override {
        ADD_FAILURE() << "the placeholder device records nothing";
        return -1;
    }

    int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                             uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                             int64_t*, int64_t*) override {
        EXPECT_EQ(nSamples, 960u);
        EXPECT_EQ(nBytesPerSample, 4u);
        EXPECT_EQ(nChannels, 2u);
        EXPECT_EQ(samplesPerSec, 96000u);
        auto* samples = static_cast<int16_t*>(audioSamples);
        // The buffer is handed over zeroed every time, though the last pull filled it.
        EXPECT_TRUE(std::all_of(samples, samples + 1920, [](int16_t s) { return s == 0; }));
        std::fill(samples, samples + 1920, int16_t{0x55});
        nSamplesOut = 1920;
        bool hold;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(webrtc::TimeMillis());
            thread_ = webrtc::Thread::Current();
            hold = hold_next_;
            hold_next_ = false;
        }
        cv_.notify_all();
        if (hold) {
            held_.Set();
            release_.Wait(TimeDelta::Seconds(10));
        }
        return 0;
    }

    // Waits (in real time, bounded) until `count` pulls have happened and the task of the last
    // one has finished (so the next pull is scheduled).
    bool WaitForPulls(size_t count) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return times_.size() >= count; })) {
                return false;
            }
        }
        Flush();
        return true;
    }
    // Returns once the module's thread has run everything due by the kit clock.
    void Flush() {
        webrtc::Thread* thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            thread = thread_;
        }
        ASSERT_NE(thread, nullptr);
        thread->BlockingCall([] {});
    }
    std::vector<int64_t> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    void HoldNextPull() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_next_ = true;
    }
    bool WaitUntilHeld() { return held_.Wait(TimeDelta::Seconds(10)); }
    void Release() { release_.Set(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int64_t> times_;
    webrtc::Thread* thread_ = nullptr;
    bool hold_next_ = false;
    webrtc::Event held_;
    webrtc::Event release_;
};

class AudioDeviceModuleTest : public testing::Test {
protected:
    // Steps the kit clock by 10 ms `steps` times, letting the module's thread run each time.
    void Advance(int steps) {
        for (int i = 0; i < steps; ++i) {
            clock_.AdvanceTime(TimeDelta::Millis(10));
            recorder_.Flush();
        }
    }

    webrtc::ScopedFakeClock clock_;
    PullRecorder recorder_;
    webrtc::scoped_refptr<AudioDeviceModule> adm_ =
        webrtc::make_ref_counted<AudioDeviceModule>();
};

TEST_F(AudioDeviceModuleTest, AnswersWithTheFixedValues) {
    using Layer = webrtc::AudioDeviceModule::AudioLayer;
    Layer layer = Layer::kPlatformDefaultAudio;
    EXPECT_EQ(adm_->ActiveAudioLayer(&layer), 0);
    EXPECT_EQ(layer, Layer::kDummyAudio);
    EXPECT_EQ(static_cast<int>(layer), 10);

    bool flag = false;
    EXPECT_EQ(adm_->PlayoutIsAvailable(&flag), 0);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(adm_->StereoPlayoutIsAvailable(&flag), 0);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(adm_->StereoPlayout(&flag), 0);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(adm_->SpeakerMuteIsAvailable(&flag), 0);
    EXPECT_FALSE(flag);  // nothing written
    uint16_t delay = 7;
    EXPECT_EQ(adm_->PlayoutDelay(&delay), 0);
    EXPECT_EQ(delay, 0);

    EXPECT_EQ(adm_->Init(), 0);
    EXPECT_FALSE(adm_->Initialized());
    EXPECT_EQ(adm_->SetStereoPlayout(true), 0);
    EXPECT_EQ(adm_->InitSpeaker(), 0);
    EXPECT_TRUE(adm_->SpeakerIsInitialized());
    for (bool answer : {adm_->RecordingIsInitialized(), adm_->Recording(),
                        adm_->MicrophoneIsInitialized(), adm_->BuiltInAECIsAvailable(),
                        adm_->BuiltInAGCIsAvailable(), adm_->BuiltInNSIsAvailable(),
                        adm_->PlayoutIsInitialized(), adm_->Playing()}) {
        EXPECT_FALSE(answer);
    }
    EXPECT_FALSE(adm_->GetStats().has_value());

    char name[webrtc::kAdmMaxDeviceNameSize] = "untouched";
    char guid[webrtc::kAdmMaxGuidSize] = "untouched";
    uint32_t volume = 42;
    bool out = true;
    const int32_t refused[] = {
        adm_->Terminate(),
        adm_->PlayoutDevices(),
        adm_->RecordingDevices(),
        adm_->PlayoutDeviceName(0, name, guid),
        adm_->RecordingDeviceName(0, name, guid),
        adm_->SetPlayoutDevice(uint16_t{0}),
        adm_->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultCommunicationDevice),
        adm_->SetRecordingDevice(uint16_t{0}),
        adm_->SetRecordingDevice(webrtc::AudioDeviceModule::kDefaultDevice),
        adm_->RecordingIsAvailable(&out),
        adm_->InitRecording(),
        adm_->StartRecording(),
        adm_->StopRecording(),
        adm_->InitMicrophone(),
        adm_->SpeakerVolumeIsAvailable(&out),
        adm_->SetSpeakerVolume(1),
        adm_->SpeakerVolume(&volume),
        adm_->MaxSpeakerVolume(&volume),
        adm_->MinSpeakerVolume(&volume),
        adm_->MicrophoneVolumeIsAvailable(&out),
        adm_->SetMicrophoneVolume(1),
        adm_->MicrophoneVolume(&volume),
        adm_->MaxMicrophoneVolume(&volume),
        adm_->MinMicrophoneVolume(&volume),
        adm_->SetSpeakerMute(true),
        adm_->SpeakerMute(&out),
        adm_->MicrophoneMuteIsAvailable(&out),
        adm_->SetMicrophoneMute(true),
        adm_->MicrophoneMute(&out),
        adm_->StereoRecordingIsAvailable(&out),
        adm_->SetStereoRecording(true),
        adm_->StereoRecording(&out),
        adm_->EnableBuiltInAEC(true),
        adm_->EnableBuiltInAGC(true),
        adm_->EnableBuiltInNS(true),
        adm_->GetPlayoutUnderrunCount(),
    };
    for (size_t i = 0; i < std::size(refused); ++i) EXPECT_EQ(refused[i], -1) << i;
    EXPECT_STREQ(name, "untouched");
    EXPECT_STREQ(guid, "untouched");
    EXPECT_EQ(volume, 42u);
    EXPECT_TRUE(out);
}

TEST_F(AudioDeviceModuleTest, StartPlayoutBeforeInitPlayoutFailsAndStartsNoThread) {
    adm_->RegisterAudioCallback(&recorder_);
    const size_t threads = ThreadCount();
    EXPECT_EQ(adm_->StartPlayout(), -1);
    EXPECT_FALSE(adm_->Playing());
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(adm_->InitPlayout(), 0);
    EXPECT_TRUE(adm_->PlayoutIsInitialized());
    EXPECT_EQ(adm_->StartPlayout(), 0);
    EXPECT_TRUE(adm_->Playing());
    // A sanitizer may start a helper thread of its own with the first thread made.
    const size_t running = ThreadCount();
    EXPECT_GT(running, threads);
    EXPECT_EQ(adm_->StopPlayout(), 0);
    EXPECT_FALSE(adm_->Playing());
    EXPECT_EQ(ThreadCount(), running - 1);
    // Nothing clears the initialisation.
    EXPECT_TRUE(adm_->PlayoutIsInitialized());
}

// A hundred pulls a second of the kit clock, each 10 ms after the one before; a second
// StartPlayout does not start a second loop.
TEST_F(AudioDeviceModuleTest, PullsAHundredTimesASecond) {
    adm_->RegisterAudioCallback(&recorder_);
    adm_->InitPlayout();
    const int64_t start = webrtc::TimeMillis();
    ASSERT_EQ(adm_->StartPlayout(), 0);
    ASSERT_TRUE(recorder_.WaitForPulls(1));
    EXPECT_EQ(adm_->StartPlayout(), 0);
    Advance(100);
    const auto times = recorder_.times();
    ASSERT_EQ(times.size(), 101u);
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i], start + static_cast<int64_t>(i) * 10) << i;
    }
    adm_->StopPlayout();
}

// The module's thread is held inside a pull while the clock moves 50 ms: the five pulls that
// fell due run back to back, then the schedule goes on from the old grid.
TEST_F(AudioDeviceModuleTest, CatchesUpAfterAStall) {
    adm_->RegisterAudioCallback(&recorder_);
    adm_->InitPlayout();
    const int64_t start = webrtc::TimeMillis();
    adm_->StartPlayout();
    ASSERT_TRUE(recorder_.WaitForPulls(1));
    Advance(3);
    recorder_.HoldNextPull();
    clock_.AdvanceTime(TimeDelta::Millis(10));
    ASSERT_TRUE(recorder_.WaitUntilHeld());  // the pull due at +40 ms
    clock_.AdvanceTime(TimeDelta::Millis(50));
    recorder_.Release();
    ASSERT_TRUE(recorder_.WaitForPulls(10));
    auto times = recorder_.times();
    ASSERT_EQ(times.size(), 10u);
    for (size_t i = 5; i < 10; ++i) EXPECT_EQ(times[i], start + 90) << i;
    Advance(1);
    times = recorder_.times();
    ASSERT_EQ(times.size(), 11u);
    EXPECT_EQ(times[10], start + 100);
    adm_->StopPlayout();
}

// Without a transport the loop keeps time and pulls nothing; a transport registered again gets
// the next pull on the same grid.
TEST_F(AudioDeviceModuleTest, LoopKeepsTimeWithoutATransport) {
    adm_->RegisterAudioCallback(&recorder_);
    adm_->InitPlayout();
    const int64_t start = webrtc::TimeMillis();
    adm_->StartPlayout();
    ASSERT_TRUE(recorder_.WaitForPulls(1));
    adm_->RegisterAudioCallback(nullptr);
    Advance(3);
    adm_->RegisterAudioCallback(&recorder_);
    Advance(1);
    EXPECT_EQ(recorder_.times(), (std::vector<int64_t>{start, start + 40}));
    adm_->StopPlayout();
}

// After StopPlayout the next StartPlayout takes a fresh start time.
TEST_F(AudioDeviceModuleTest, RestartTakesANewStartTime) {
    adm_->RegisterAudioCallback(&recorder_);
    adm_->InitPlayout();
    const int64_t start = webrtc::TimeMillis();
    adm_->StartPlayout();
    ASSERT_TRUE(recorder_.WaitForPulls(1));
    Advance(2);
    adm_->StopPlayout();
    clock_.AdvanceTime(TimeDelta::Millis(25));
    adm_->StartPlayout();
    ASSERT_TRUE(recorder_.WaitForPulls(4));
    Advance(1);
    EXPECT_EQ(recorder_.times(),
              (std::vector<int64_t>{start, start + 10, start + 20, start + 45, start + 55}));
    adm_->StopPlayout();
}

// Playing() and the pull share the mutex; StopPlayout waits for a pull in progress, and no pull
// follows it.
TEST_F(AudioDeviceModuleTest, StopPlayoutWaitsForAPullInProgress) {
    adm_->RegisterAudioCallback(&recorder_);
    adm_->InitPlayout();
    adm_->StartPlayout();
    ASSERT_TRUE(recorder_.WaitForPulls(1));
    recorder_.HoldNextPull();
    clock_.AdvanceTime(TimeDelta::Millis(10));
    ASSERT_TRUE(recorder_.WaitUntilHeld());
    webrtc::Event stopped;
    std::thread stopper([&] {
        adm_->StopPlayout();
        stopped.Set();
    });
    // Released only after the stopper has had every chance to get past the pull.
    EXPECT_FALSE(stopped.Wait(TimeDelta::Millis(50)));
    recorder_.Release();
    EXPECT_TRUE(stopped.Wait(TimeDelta::Seconds(10)));
    stopper.join();
    clock_.AdvanceTime(TimeDelta::Millis(100));
    EXPECT_EQ(recorder_.times().size(), 2u);
}

}  // namespace
}  // namespace wrtc::interfaces::media

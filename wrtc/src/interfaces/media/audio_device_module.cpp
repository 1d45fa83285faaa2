/*
 * Stands in for a sound card that can only play: a thread asks the registered transport for 10 ms
 * of sound at a time and throws the samples away. Playout needs InitPlayout and then StartPlayout,
 * which starts a loop in process_frame_p that posts itself again until stop_thread destroys its
 * thread. The mutex guards the transport, the playing flag and the started flag, which the
 * caller's thread and the loop share. Recording, device selection and volume calls report failure.
 */
#include <wrtc/interfaces/media/audio_device_module.hpp>

#include <algorithm>

#include "kit/base/task_queue_base.h"
#include "kit/base/time_utils.h"

namespace wrtc::interfaces::media {
namespace {

// One pull covers kPullPeriodMs: 960 samples at 96000 Hz last 10 ms, so these values must change
// together. With two channels a pull is 1920 16-bit values, which buffer has to hold.
constexpr size_t kSamplesPerChannel = 960;
constexpr size_t kChannels = 2;
constexpr size_t kBytesPerSample = 2 * kChannels;
constexpr uint32_t kSampleRate = 96000;
constexpr int64_t kPullPeriodMs = 10;

}  // namespace

// The queued tasks capture this, so the thread has to end before the members they use are
// destroyed.
AudioDeviceModule::~AudioDeviceModule() { stop_thread(); }

int32_t AudioDeviceModule::ActiveAudioLayer(AudioLayer* audioLayer) const {
    if (audioLayer != nullptr) *audioLayer = kDummyAudio;
    return 0;
}

int32_t AudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* audioCallback) {
    // A pull holds the same mutex while it calls the transport, so once this returns no pull is
    // still using the previous one. A null callback leaves the loop ticking without pulls.
    std::lock_guard<std::mutex> lock(mutex);
    transport = audioCallback;
    return 0;
}

int32_t AudioDeviceModule::Init() { return 0; }
int32_t AudioDeviceModule::Terminate() { return -1; }
bool AudioDeviceModule::Initialized() const { return false; }
int16_t AudioDeviceModule::PlayoutDevices() { return -1; }
int16_t AudioDeviceModule::RecordingDevices() { return -1; }

// The name calls fail without writing to the caller's buffers.
int32_t AudioDeviceModule::PlayoutDeviceName(uint16_t, char*, char*) { return -1; }
int32_t AudioDeviceModule::RecordingDeviceName(uint16_t, char*, char*) { return -1; }
int32_t AudioDeviceModule::SetPlayoutDevice(uint16_t) { return -1; }
int32_t AudioDeviceModule::SetPlayoutDevice(WindowsDeviceType) { return -1; }
int32_t AudioDeviceModule::SetRecordingDevice(uint16_t) { return -1; }
int32_t AudioDeviceModule::SetRecordingDevice(WindowsDeviceType) { return -1; }

int32_t AudioDeviceModule::PlayoutIsAvailable(bool* available) {
    if (available != nullptr) *available = true;
    return 0;
}

int32_t AudioDeviceModule::InitPlayout() {
    playoutInitialized = true;
    return 0;
}

bool AudioDeviceModule::PlayoutIsInitialized() const { return playoutInitialized; }
int32_t AudioDeviceModule::RecordingIsAvailable(bool*) { return -1; }
int32_t AudioDeviceModule::InitRecording() { return -1; }
bool AudioDeviceModule::RecordingIsInitialized() const { return false; }

int32_t AudioDeviceModule::StartPlayout() {
    // The flag is not cleared by StopPlayout, so playout can be started again without another
    // InitPlayout.
    if (!playoutInitialized) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before the loop is started, so that its first pass already pulls.
        playing = true;
    }
    update_processing(true);
    return 0;
}

int32_t AudioDeviceModule::StopPlayout() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        playing = false;
    }
    // Called with the mutex released: stop_thread locks it again and waits for a pull that may
    // need it, so holding it here would deadlock.
    stop_thread();
    return 0;
}

bool AudioDeviceModule::Playing() const {
    std::lock_guard<std::mutex> lock(mutex);
    return playing;
}

int32_t AudioDeviceModule::StartRecording() { return -1; }
int32_t AudioDeviceModule::StopRecording() { return -1; }
bool AudioDeviceModule::Recording() const { return false; }
int32_t AudioDeviceModule::InitSpeaker() { return 0; }
bool AudioDeviceModule::SpeakerIsInitialized() const { return true; }
int32_t AudioDeviceModule::InitMicrophone() { return -1; }
bool AudioDeviceModule::MicrophoneIsInitialized() const { return false; }
// The volume and mute queries leave their output arguments unwritten, so a caller has to look at
// the result first.
int32_t AudioDeviceModule::SpeakerVolumeIsAvailable(bool*) { return -1; }
int32_t AudioDeviceModule::SetSpeakerVolume(uint32_t) { return -1; }
int32_t AudioDeviceModule::SpeakerVolume(uint32_t*) const { return -1; }
int32_t AudioDeviceModule::MaxSpeakerVolume(uint32_t*) const { return -1; }
int32_t AudioDeviceModule::MinSpeakerVolume(uint32_t*) const { return -1; }
int32_t AudioDeviceModule::MicrophoneVolumeIsAvailable(bool*) { return -1; }
int32_t AudioDeviceModule::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t AudioDeviceModule::MicrophoneVolume(uint32_t*) const { return -1; }
int32_t AudioDeviceModule::MaxMicrophoneVolume(uint32_t*) const { return -1; }
int32_t AudioDeviceModule::MinMicrophoneVolume(uint32_t*) const { return -1; }
int32_t AudioDeviceModule::SpeakerMuteIsAvailable(bool*) { return 0; }
int32_t AudioDeviceModule::SetSpeakerMute(bool) { return -1; }
int32_t AudioDeviceModule::SpeakerMute(bool*) const { return -1; }
int32_t AudioDeviceModule::MicrophoneMuteIsAvailable(bool*) { return -1; }
int32_t AudioDeviceModule::SetMicrophoneMute(bool) { return -1; }
int32_t AudioDeviceModule::MicrophoneMute(bool*) const { return -1; }

int32_t AudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
    if (available != nullptr) *available = true;
    return 0;
}

// The argument is ignored: pulls stay at two channels and StereoPlayout goes on reporting true.
int32_t AudioDeviceModule::SetStereoPlayout(bool) { return 0; }

int32_t AudioDeviceModule::StereoPlayout(bool* enabled) const {
    if (enabled != nullptr) *enabled = true;
    return 0;
}

int32_t AudioDeviceModule::StereoRecordingIsAvailable(bool*) const { return -1; }
int32_t AudioDeviceModule::SetStereoRecording(bool) { return -1; }
int32_t AudioDeviceModule::StereoRecording(bool*) const { return -1; }

int32_t AudioDeviceModule::PlayoutDelay(uint16_t* delayMS) const {
    // Pulled samples are not queued for any device, so there is no delay to report.
    if (delayMS != nullptr) *delayMS = 0;
    return 0;
}

bool AudioDeviceModule::BuiltInAECIsAvailable() const { return false; }
bool AudioDeviceModule::BuiltInAGCIsAvailable() const { return false; }
bool AudioDeviceModule::BuiltInNSIsAvailable() const { return false; }
int32_t AudioDeviceModule::EnableBuiltInAEC(bool) { return -1; }
int32_t AudioDeviceModule::EnableBuiltInAGC(bool) { return -1; }
int32_t AudioDeviceModule::EnableBuiltInNS(bool) { return -1; }
int32_t AudioDeviceModule::GetPlayoutUnderrunCount() const { return -1; }

std::optional<webrtc::AudioDeviceModule::Stats> AudioDeviceModule::GetStats() const {
    return std::nullopt;
}

void AudioDeviceModule::update_processing(bool enabled) {
    if (!enabled) {
        stop_thread();
        return;
    }
    // A thread that already exists is reused, so a repeated StartPlayout only posts one more task
    // to it.
    if (!thread) {
        thread = utils::SafeThread::Create();
        thread->Start();
    }
    thread->PostTask([this] {
        bool running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // started tells whether a loop is already running; without this check a second
            // StartPlayout would add a second loop and double the pull rate. The lock ends before
            // process_frame_p, which takes the same non-recursive mutex.
            running = started;
        }
        if (!running) process_frame_p();
    });
}

void AudioDeviceModule::stop_thread() {
    // Moved out first: the pull loop never reads the member, so destroying the thread (which
    // waits for a pull in progress) races with nothing.
    std::unique_ptr<utils::SafeThread> stopping = std::move(thread);
    // The mutex is not held during this wait, because the pull being waited for may need it.
    stopping.reset();
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared only once the thread is gone: a pass still running could set it again, and the next
    // start would then take the loop for running and never begin one.
    started = false;
}

void AudioDeviceModule::process_frame_p() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!started) {
            // The first pass anchors the schedule at the current time; later passes only add to
            // it.
            nextPullTime = webrtc::TimeMillis();
            started = true;
        }
        // The mutex stays locked through the pull, so the transport must not call back into
        // Playing or RegisterAudioCallback from it.
        if (playing && transport != nullptr) {
            buffer.fill(0);
            size_t samplesOut = 0;
            int64_t elapsedTimeMs = -1;
            int64_t ntpTimeMs = -1;
            // Only the side effects count: the kit decodes and mixes every receive stream.
            transport->NeedMorePlayData(kSamplesPerChannel, kBytesPerSample, kChannels,
                                        kSampleRate, buffer.data(), samplesOut, &elapsedTimeMs,
                                        &ntpTimeMs);
        }
    }
    // Counting from the planned time rather than from now keeps the work from stretching the
    // period: a pull planned for 1000 that ends at 1003 waits 7 ms for 1010. One that ends at 1025
    // gives a delay of 0, and passes follow at once until the schedule is caught up.
    nextPullTime += kPullPeriodMs;
    const int64_t delay = std::max<int64_t>(0, nextPullTime - webrtc::TimeMillis());
    // The loop lives on the module's thread; called anywhere else there is nothing to go on.
    webrtc::TaskQueueBase* queue = webrtc::TaskQueueBase::Current();
    if (queue == nullptr) return;
    queue->PostDelayedTask([this] { process_frame_p(); }, webrtc::TimeDelta::Millis(delay));
}

}  // namespace wrtc::interfaces::media

/*
 * Lists PCM devices through ALSA's name hints and opens them as 16-bit interleaved streams.
 * Opening has a fixed order: the PCM is opened non-blocking, its hardware and software parameters
 * are set, and only then does the stream start and spawn its thread. That thread repeats one
 * cycle: wait for the rate cap, then move one whole buffer between the device and the callbacks.
 * Destruction sets a flag, wakes the thread through an eventfd and joins it before the PCM is
 * closed. Errors while opening are thrown; errors on the running thread are kept as text and
 * reported once.
 */
#include "media/devices/alsa_audio_backend.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "io/unique_fd.hpp"
#include "kit/base/logging.h"
#include "kit/base/platform_thread.h"

namespace sonorix::media::devices {

namespace {

using Step = AudioStreamError::Step;

constexpr const char* kDefaultDevice = "default";
constexpr size_t kBytesPerSample = 2;
// The limit on devices without a clock: at most 101 buffers per 100 buffer durations.
constexpr int64_t kCapBuffers = 100;
constexpr int64_t kCapAllowance = 101;
// How long one wait for the device may take before it is asked again.
constexpr int kPollTimeoutMs = 500;

// alsa-lib writes its own errors to stderr unless told otherwise; they go to the log instead.
void log_alsa_error(const char* file, int line, const char* function, int err, const char* fmt,
                    ...) {
    // vsnprintf cuts longer messages to 511 characters and the terminating NUL.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    RTC_LOG(LS_VERBOSE) << "ALSA " << (file != nullptr ? file : "") << ":" << line << " "
                        << (function != nullptr ? function : "") << ": " << text
                        << (err != 0 ? std::string(" (") + snd_strerror(err) + ")" : "");
}

// The handler is global to alsa-lib, so it is installed once however many backends are made.
void route_alsa_errors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&log_alsa_error); });
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

std::string alsa_error(const char* what, int error) {
    return std::string(what) + ": " + snd_strerror(error);
}

// The most channels the device offers in one direction; 0 when it cannot be opened.
uint32_t max_channels(const std::string& name, snd_pcm_stream_t stream) {
    snd_pcm_t* raw = nullptr;
    // Non-blocking, so a PCM that is in use fails here instead of making the listing wait.
    if (snd_pcm_open(&raw, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) {
        return 0;
    }
    const Pcm pcm(raw);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int channels = 0;
    // hw starts as the full range of what the PCM can do, so the maximum read from it is the
    // device's own limit.
    if (snd_pcm_hw_params_any(raw, hw) < 0 || snd_pcm_hw_params_get_channels_max(hw, &channels) < 0) {
        return 0;
    }
    return channels;
}

std::string hint_text(void* hint, const char* id) {
    // ALSA returns a heap copy that the caller frees, or null when the hint is absent, which
    // becomes an empty string here.
    char* value = snd_device_name_get_hint(hint, id);
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
}

// Names of devices that are absent give these errors when opened.
bool is_missing_device(int error) {
    return error == -ENOENT || error == -ENODEV || error == -ENXIO;
}

// Holds a producer to at most kCapAllowance buffers per kCapBuffers buffer durations. Lateness
// is not saved up beyond the buffers in flight, so a device that stalled does not earn a burst.
class RateCap {
public:
    // With 10 ms buffers and three in flight, step_ is about 9.901 ms and slack_ is 30 ms.
    RateCap(std::chrono::nanoseconds period, size_t buffers, const wrtc::utils::PacingClock& clock)
        : step_(period * kCapBuffers / kCapAllowance),
          slack_(period * static_cast<int64_t>(buffers)),
          clock_(clock) {}

    void wait() {
        const auto now = clock_.now();
        // The schedule starts at the first call and starts over when it has fallen behind by more
        // than slack_. With a slack of 30 ms, a call 20 ms late keeps the old schedule and catches
        // up without sleeping, while one 50 ms late begins again from now.
        if (!started_ || now - next_ > slack_) {
            next_ = now;
            started_ = true;
        }
        next_ += step_;
        if (next_ > now) {
            clock_.sleep_for(next_ - now, {});
        }
    }

private:
    const std::chrono::nanoseconds step_;
    const std::chrono::nanoseconds slack_;
    const wrtc::utils::PacingClock& clock_;
    bool started_ = false;
    std::chrono::steady_clock::time_point next_{};
};

// Owns the PCM and the thread that works on it. The PCM has to be configured before start(). Until
// the thread is spawned the caller's thread uses the PCM, then only the stream's thread does until
// the destructor has joined it, so the PCM calls need no lock.
class AlsaStream final : public AudioStream {
public:
    AlsaStream(Pcm pcm, const AudioStreamConfig& config, AudioStreamCallbacks callbacks,
               snd_pcm_uframes_t period, const wrtc::utils::PacingClock& clock)
        : pcm_(std::move(pcm)),
          config_(config),
          callbacks_(std::move(callbacks)),
          period_(period),
          clock_(clock),
          stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~AlsaStream() override {
        // The flag ends the loops, and the write cuts short a poll that could otherwise last the
        // full timeout.
        stopping_ = true;
        if (stop_.valid()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof(one));
        }
        // Empty when start() threw before spawning it. Otherwise Finalize() joins the thread, so
        // nothing else uses the PCM when it is dropped below.
        if (!thread_.empty()) {
            thread_.Finalize();
        }
        snd_pcm_drop(pcm_.get());
    }

    void start() {
        if (!stop_.valid()) {
            throw AudioStreamError(Step::START, "no wake-up event");
        }
        if (const int error = snd_pcm_prepare(pcm_.get()); error < 0) {
            throw AudioStreamError(Step::START, alsa_error("prepare", error));
        }
        // Capture is started explicitly. Playout starts by itself when the queued silence reaches
        // the start threshold set in configure().
        if (config_.capture) {
            if (const int error = snd_pcm_start(pcm_.get()); error < 0) {
                throw AudioStreamError(Step::START, alsa_error("start", error));
            }
        } else {
            // Playout starts with silence queued, one buffer's worth per buffer in flight.
            std::vector<uint8_t> silence(config_.bufferBytes, 0);
            for (size_t i = 0; i < config_.bufferCount; ++i) {
                // Runs on the caller's thread, which works because the stream's thread does not
                // exist yet.
                if (!transfer(silence.data())) {
                    throw AudioStreamError(Step::START, "the device takes no audio");
                }
            }
        }
        thread_ = webrtc::PlatformThread::SpawnJoinable(
            [this] { run(); }, config_.capture ? "AlsaCapture" : "AlsaPlayout",
            webrtc::ThreadAttributes().SetPriority(webrtc::ThreadPriority::kRealtime));
    }

private:
    // Ends when the stream is stopping or a transfer fails. One buffer serves every round, so
    // captured data is valid only during the callback, and fill has to write the whole buffer or
    // old audio is played again.
    void run() {
        // Multiplied before dividing to keep the precision: 480 frames at 48000 Hz give
        // 480,000,000,000 / 48000 = 10,000,000 ns.
        const auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) *
                            static_cast<int64_t>(period_) / config_.sampleRate;
        RateCap cap(period, config_.bufferCount, clock_);
        std::vector<uint8_t> buffer(config_.bufferBytes, 0);
        while (!stopping_) {
            cap.wait();
            if (config_.capture) {
                if (!transfer(buffer.data())) {
                    break;
                }
                callbacks_.captured(buffer.data(), buffer.size());
            } else {
                callbacks_.fill(buffer.data(), buffer.size());
                if (!transfer(buffer.data())) {
                    break;
                }
            }
        }
        // A stop is not a failure, so nothing is reported while stopping_ is set. This is the
        // thread's last act, which is why no callback follows it.
        if (!stopping_ && !failure_.empty() && callbacks_.failed) {
            callbacks_.failed(failure_);
        }
    }

    // Moves one buffer; false when stopping or when the device failed for good (failure_ says
    // why).
    bool transfer(uint8_t* data) {
        // A call may move fewer frames than asked, so done counts frames and the next call
        // continues behind them. In stereo, at 4 bytes per frame, 200 of 480 frames done means up
        // to 280 more from byte offset 800.
        const size_t bytesPerFrame = kBytesPerSample * config_.channels;
        snd_pcm_uframes_t done = 0;
        while (done < period_) {
            if (stopping_) {
                return false;
            }
            uint8_t* at = data + done * bytesPerFrame;
            const snd_pcm_sframes_t moved = config_.capture
                                                ? snd_pcm_readi(pcm_.get(), at, period_ - done)
                                                : snd_pcm_writei(pcm_.get(), at, period_ - done);
            if (moved >= 0) {
                done += static_cast<snd_pcm_uframes_t>(moved);
                continue;
            }
            // No data or no room yet. Waiting in poll() instead of in the PCM call lets the stop
            // event end the wait.
            if (moved == -EAGAIN) {
                if (!wait_ready()) {
                    return false;
                }
                continue;
            }
            // Overruns and underruns are recovered; anything else ends the stream.
            if (const int error = snd_pcm_recover(pcm_.get(), static_cast<int>(moved), 1);
                error < 0) {
                // snd_pcm_recover() returns the error it was given when it cannot handle it, so
                // the text names the cause. After a recovery the loop goes on with done unchanged
                // and still completes one full buffer.
                failure_ = alsa_error(config_.capture ? "read" : "write", error);
                return false;
            }
        }
        return true;
    }

    // Waits until the device can move data or the stream stops; false when stopping or failed.
    bool wait_ready() {
        const int count = snd_pcm_poll_descriptors_count(pcm_.get());
        if (count <= 0) {
            failure_ = "no poll descriptors";
            return false;
        }
        // A PCM may have several descriptors. The stop event takes the extra slot at the end, and
        // ALSA is only given the first count entries.
        std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
        snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned int>(count));
        fds.back() = pollfd{stop_.get(), POLLIN, 0};
        while (!stopping_) {
            const int ready = ::poll(fds.data(), fds.size(), kPollTimeoutMs);
            if (ready < 0 && errno != EINTR) {
                failure_ = std::string("poll: ") + std::strerror(errno);
                return false;
            }
            // A timeout or an interrupting signal only leads back to the check of stopping_.
            if (ready <= 0) {
                continue;
            }
            // The event is never read, so it stays signalled once the destructor has written it.
            if (fds.back().revents != 0) {
                return false;
            }
            // ALSA has to translate the raw results, because a plugin's descriptors may signal
            // other events than the PCM's direction suggests. If the result shows neither an error
            // nor readiness, the loop polls again.
            unsigned short events = 0;
            if (const int error = snd_pcm_poll_descriptors_revents(
                    pcm_.get(), fds.data(), static_cast<unsigned int>(count), &events);
                error < 0) {
                failure_ = alsa_error("poll", error);
                return false;
            }
            if ((events & POLLERR) != 0) {
                // An xrun or a device gone: the next transfer says which.
                return true;
            }
            if ((events & (POLLIN | POLLOUT)) != 0) {
                return true;
            }
        }
        return false;
    }

    Pcm pcm_;
    const AudioStreamConfig config_;
    const AudioStreamCallbacks callbacks_;
    // Frames in one buffer of the stream, which may differ from the device's own period.
    const snd_pcm_uframes_t period_;
    const wrtc::utils::PacingClock& clock_;
    io::UniqueFd stop_;
    std::atomic<bool> stopping_{false};
    // Set just before a transfer gives up for good and left empty on a stop. It needs no lock, as
    // start() touches it only before the thread exists.
    std::string failure_;
    webrtc::PlatformThread thread_;
};

// Sets the stream's format and one buffer per 10 ms frame; returns the period in frames.
snd_pcm_uframes_t configure(snd_pcm_t* pcm, const AudioStreamConfig& config) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Each step runs only if the earlier ones succeeded, so error keeps the first failure.
    int error = snd_pcm_hw_params_any(pcm, hw);
    if (error >= 0) error = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (error >= 0) error = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    if (error >= 0) error = snd_pcm_hw_params_set_channels(pcm, hw, config.channels);
    // With resampling allowed, the exact rate demanded next can be met even where the hardware
    // runs at another one.
    if (error >= 0) error = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if (error >= 0) error = snd_pcm_hw_params_set_rate(pcm, hw, config.sampleRate, 0);
    if (error < 0) {
        throw AudioStreamError(Step::CREATE, alsa_error("format", error));
    }

    const size_t bytesPerFrame = kBytesPerSample * config.channels;
    // For 10 ms of 48 kHz stereo this is 1920 / 4 = 480 frames, and three buffers need 1440.
    const snd_pcm_uframes_t wanted = config.bufferBytes / bytesPerFrame;
    snd_pcm_uframes_t period = wanted;
    error = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
    if (error < 0) {
        // Devices with fixed periods: the buffer is still moved one frame at a time.
        error = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    }
    snd_pcm_uframes_t buffer = wanted * config.bufferCount;
    if (error >= 0) error = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (error >= 0) error = snd_pcm_hw_params(pcm, hw);
    // The near call may settle for less than asked. A device buffer that cannot hold all buffers
    // in flight is refused, since playout could then never reach its start threshold.
    if (error < 0 || buffer < wanted * config.bufferCount) {
        throw AudioStreamError(Step::ALLOCATE, alsa_error("buffers", error < 0 ? error : -ENOMEM));
    }

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    error = snd_pcm_sw_params_current(pcm, sw);
    // Poll reports the device ready only once a whole buffer can be moved, which saves wake-ups
    // for a few frames.
    if (error >= 0) error = snd_pcm_sw_params_set_avail_min(pcm, sw, wanted);
    // Playout starts once the silent buffers are queued.
    if (error >= 0) {
        // For playout this equals the silence that start() queues, 1440 frames in the example
        // above. For capture it is 1, so the next read restarts the PCM after a recovered overrun.
        error = snd_pcm_sw_params_set_start_threshold(
            pcm, sw, config.capture ? 1 : wanted * config.bufferCount);
    }
    if (error >= 0) error = snd_pcm_sw_params(pcm, sw);
    if (error < 0) {
        throw AudioStreamError(Step::START, alsa_error("software parameters", error));
    }
    return wanted;
}

} // namespace

AlsaAudioBackend::AlsaAudioBackend(const wrtc::utils::PacingClock& clock) : clock_(clock) {
    route_alsa_errors();
}

// Each listed PCM is opened briefly for every direction it may have, because the hints do not tell
// the channel counts.
std::vector<AudioDeviceEntry> AlsaAudioBackend::devices() {
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) {
        return {};
    }
    std::vector<AudioDeviceEntry> entries;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        AudioDeviceEntry entry;
        entry.uid = hint_text(*hint, "NAME");
        if (entry.uid.empty()) {
            continue;
        }
        entry.name = hint_text(*hint, "DESC");
        // The first line of the description serves as the name: "USB Audio\nFront speakers"
        // becomes "USB Audio". Without a newline the text stays whole.
        entry.name = entry.name.substr(0, entry.name.find('\n'));
        // No IOID: the device works both ways.
        const std::string direction = hint_text(*hint, "IOID");
        if (direction != "Output") {
            entry.inputChannels = max_channels(entry.uid, SND_PCM_STREAM_CAPTURE);
        }
        if (direction != "Input") {
            entry.outputChannels = max_channels(entry.uid, SND_PCM_STREAM_PLAYBACK);
        }
        entries.push_back(std::move(entry));
    }
    snd_device_name_free_hint(hints);
    return entries;
}

std::unique_ptr<AudioStream> AlsaAudioBackend::open(const AudioStreamConfig& config,
                                                    AudioStreamCallbacks callbacks) {
    const size_t bytesPerFrame = kBytesPerSample * config.channels;
    // Keeps zero out of the divisions in configure() and run() and ensures at least one frame per
    // buffer.
    if (config.channels == 0 || config.sampleRate == 0 || config.bufferCount == 0 ||
        config.bufferBytes < bytesPerFrame) {
        throw AudioStreamError(Step::CREATE, "invalid format");
    }
    const std::string name = config.uid.empty() ? kDefaultDevice : config.uid;
    snd_pcm_t* raw = nullptr;
    const int error = snd_pcm_open(&raw, name.c_str(),
                                   config.capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                   SND_PCM_NONBLOCK);
    if (error < 0) {
        // Only a device asked for by name is reported as not found; a missing default device
        // counts as a failed creation.
        throw AudioStreamError(
            !config.uid.empty() && is_missing_device(error) ? Step::DEVICE_NOT_FOUND : Step::CREATE,
            alsa_error(name.c_str(), error));
    }
    // Owned from here on, so the PCM is closed if a later step throws.
    Pcm pcm(raw);
    const snd_pcm_uframes_t period = configure(raw, config);
    auto stream =
        std::make_unique<AlsaStream>(std::move(pcm), config, std::move(callbacks), period, clock_);
    // Called only on the complete object, because the new thread uses its members at once.
    stream->start();
    return stream;
}

} // namespace sonorix::media::devices

// What a group connection plays out and what its transport logs, per remote SSRC, for the tests
// that drive a group connection against the group-call test server.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>

#include "kit/base/logging.h"

namespace sonorix::testing {

using Clock = std::chrono::steady_clock;

// The bound of every wait.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr double kTolerance = 25;
// The newest decoded audio of one source that a frame is measured with.
constexpr size_t kWindow = 4800;

// The frequency of a tone from its rising zero crossings; nullopt for (near) silence.
inline std::optional<double> frequency_of(const std::vector<int16_t>& samples,
                                          uint32_t sampleRate) {
    int64_t loud = 0;
    int crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 1000) ++loud;
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 3 || loud < static_cast<int64_t>(samples.size()) / 4) return std::nullopt;
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

// What the connection played out, per remote SSRC: how many 10 ms frames carried the tone
// expected of that SSRC.
class Hearing {
public:
    explicit Hearing(std::map<uint32_t, double> tones) : tones_(std::move(tones)) {}

    void add(const wrtc::interfaces::media::RemoteAudioSink::Batch& batch) {
        std::lock_guard lock(mutex_);
        for (const auto& frame : batch) {
            if (!frame || !frame->data || frame->channels == 0) continue;
            Source& source = sources_[frame->ssrc];
            const size_t samples = frame->size / sizeof(int16_t) / frame->channels;
            for (size_t i = 0; i < samples; ++i) {
                source.window.push_back(frame->data[i * frame->channels]);
            }
            if (source.window.size() > kWindow) {
                source.window.erase(source.window.begin(),
                                    source.window.end() - static_cast<ptrdiff_t>(kWindow));
            }
            source.frequency = frequency_of(source.window, frame->sampleRate);
            const auto tone = tones_.find(frame->ssrc);
            if (tone != tones_.end() && source.frequency &&
                std::abs(*source.frequency - tone->second) < kTolerance) {
                ++source.heard;
            }
        }
        changed_.notify_all();
    }

    int64_t heard(uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        return sources_[ssrc].heard;
    }

    // Waits until `done` holds or kLimit has passed; `done` runs under the lock with the heard
    // counts.
    bool wait(const std::function<bool(const std::function<int64_t(uint32_t)>&)>& done) {
        std::unique_lock lock(mutex_);
        const auto count = [&](uint32_t ssrc) { return sources_[ssrc].heard; };
        return changed_.wait_until(lock, Clock::now() + kLimit, [&] { return done(count); });
    }

    std::string describe() {
        std::lock_guard lock(mutex_);
        std::ostringstream out;
        for (const auto& [ssrc, source] : sources_) {
            out << ssrc << ": heard " << source.heard << " frames, now "
                << source.frequency.value_or(0) << " Hz; ";
        }
        return out.str();
    }

private:
    struct Source {
        std::vector<int16_t> window;
        std::optional<double> frequency;
        int64_t heard = 0;
    };
    const std::map<uint32_t, double> tones_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, Source> sources_;
};

// Counts, per SSRC, the log lines of the connection that say `what` of that SSRC.
class SsrcLines : public webrtc::LogSink {
public:
    SsrcLines(std::string what, webrtc::LoggingSeverity severity) : what_(std::move(what)) {
        webrtc::LogMessage::AddLogToStream(this, severity);
    }
    ~SsrcLines() override { webrtc::LogMessage::RemoveLogToStream(this); }

    void OnLogMessage(const std::string& message) override {
        const size_t at = message.find(what_);
        if (at == std::string::npos) return;
        const uint32_t ssrc =
            static_cast<uint32_t>(std::strtoul(message.c_str() + at + what_.size(), nullptr, 10));
        std::lock_guard lock(mutex_);
        ++counts_[ssrc];
        changed_.notify_all();
    }
    void OnLogMessage(const std::string& message, webrtc::LoggingSeverity) override {
        OnLogMessage(message);
    }
    void OnLogMessage(const std::string& message, webrtc::LoggingSeverity, const char*) override {
        OnLogMessage(message);
    }

    int count(uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        return counts_[ssrc];
    }

    // The count of `ssrc` once it reached `times`, or when kLimit has passed.
    int wait(uint32_t ssrc, int times) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, Clock::now() + kLimit, [&] { return counts_[ssrc] >= times; });
        return counts_[ssrc];
    }

private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, int> counts_;
};

}  // namespace sonorix::testing

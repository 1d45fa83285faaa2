// What the private-call tests share: the DH group of the fixtures, a pair of calls whose
// signaling is relayed the way a script relays it (posted to another thread, never delivered
// inline), tone files and a tone detector for the audio that arrives.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <wrtc/utils/safe_thread.hpp>

#include "../support/fixture_file.hpp"
#include "call_test_support.hpp"
#include "instances/p2p_call.hpp"
#include "p2p/dh_config.hpp"

namespace sonorix::testing {

inline p2p::DhConfig fixture_dh_config() {
    static const FixtureFile fixture(SONORIX_SIGNALING_FIXTURES, "dh_vectors.txt");
    const auto& exchange = fixture.section("exchange g2");
    return {2, exchange.bytes("p"), bytes::binary(256, 0x5a)};
}

// Interleaved 16-bit stereo at 48 kHz, as the FILE sources and sinks of these tests read and
// write.
inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint8_t kChannels = 2;

inline void write_tone(const std::filesystem::path& path, double frequency, double seconds) {
    std::ofstream out(path, std::ios::binary);
    const auto frames = static_cast<size_t>(seconds * kSampleRate);
    for (size_t i = 0; i < frames; ++i) {
        const double phase =
            2 * std::numbers::pi * frequency * static_cast<double>(i) / kSampleRate;
        const auto sample = static_cast<int16_t>(8000 * std::sin(phase));
        for (int c = 0; c < kChannels; ++c) {
            out.write(reinterpret_cast<const char*>(&sample), sizeof(sample));
        }
    }
}

// Raw I420 frames with a moving gradient, so that consecutive frames differ.
inline void write_video(const std::filesystem::path& path, int width, int height, int frames) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> frame(static_cast<size_t>(width * height * 3 / 2));
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                frame[static_cast<size_t>(y * width + x)] =
                    static_cast<char>((x + y + 4 * f) & 0xff);
            }
        }
        std::fill(frame.begin() + width * height, frame.end(), static_cast<char>(128));
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
}

// The left channel of a written file.
inline std::vector<double> read_left(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> samples;
    int16_t frame[kChannels];
    while (in.read(reinterpret_cast<char*>(frame), sizeof(frame))) {
        samples.push_back(frame[0]);
    }
    return samples;
}

// The power of one frequency in the samples (Goertzel), normalised by their count.
inline double tone_power(const std::vector<double>& samples, double frequency) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / kSampleRate);
    double previous = 0;
    double before = 0;
    for (const double sample : samples) {
        const double current = sample + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    const double power = previous * previous + before * before - coefficient * previous * before;
    return samples.empty() ? 0 : power / static_cast<double>(samples.size());
}

// The frequency of `candidates` that carries nearly all their power in the samples (at least
// `floor`), or none for a mix or silence.
inline std::optional<double> clear_tone(const std::vector<double>& samples,
                                        const std::vector<double>& candidates, double floor = 0) {
    std::optional<double> best;
    double bestPower = 0;
    double total = 0;
    for (const double frequency : candidates) {
        const double power = tone_power(samples, frequency);
        total += power;
        if (power > bestPower) {
            bestPower = power;
            best = frequency;
        }
    }
    // A clear tone: most of the power of the candidates is in one of them.
    if (!best || bestPower < 0.9 * total || bestPower < floor) {
        return std::nullopt;
    }
    return best;
}

// The frequency of `candidates` that carries the most power in the last `seconds` of the file.
inline std::optional<double> dominant_tone(const std::filesystem::path& path,
                                           const std::vector<double>& candidates, double seconds) {
    auto samples = read_left(path);
    const auto keep = static_cast<size_t>(seconds * kSampleRate);
    if (samples.size() < keep) {
        return std::nullopt;
    }
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
    return clear_tone(samples, candidates);
}

// A temporary folder for the tests' media files, removed with its contents.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sonorix-p2p-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Polls until the predicate holds, for at most kDeadline: for what real network traffic brings
// about, never for time-outs.
template <typename Predicate>
bool eventually(Predicate&& predicate) {
    constexpr auto kStep = std::chrono::milliseconds(50);
    for (auto waited = std::chrono::milliseconds(0); waited < kDeadline; waited += kStep) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(kStep);
    }
    return predicate();
}

// One side of a private call, with its events recorded.
struct P2PSide {
    std::shared_ptr<instances::P2PCall> call;
    Recorder<ConnectionInfo> changes;
    Recorder<std::string> emojis;
    Recorder<RemoteSource> sources;
    Recorder<bytes::binary> sent;

    bool connected() const {
        const auto all = changes.events();
        return std::find(all.begin(), all.end(),
                         ConnectionInfo(ConnectionInfo::State::CONNECTED,
                                        ConnectionInfo::Kind::NORMAL)) != all.end();
    }
};

// Two calls whose signaling packets cross over through a relay thread, as a script would carry
// them. `tamper`, when set, may change or drop (by emptying) what goes from one side to the other.
class P2PPair {
public:
    using Tamper = std::function<void(bool fromCaller, bytes::binary& packet)>;

    explicit P2PPair(instances::P2PCall::ConnectionMaker maker)
        : update(wrtc::utils::SafeThread::Create()), relay(wrtc::utils::SafeThread::Create()) {
        update->Start();
        relay->Start();
        for (P2PSide* side : {&caller, &callee}) {
            side->call = std::make_shared<instances::P2PCall>(*update, maker);
            side->call->on_connection_change(side->changes.listener());
            side->call->on_update_emojis(side->emojis.listener());
            side->call->on_remote_source_change(side->sources.listener());
            side->call->init();
        }
        wire(caller, callee, true);
        wire(callee, caller, false);
    }
    ~P2PPair() {
        stop();
        relay->Stop();
        update->Stop();
    }

    // The exchange as the script runs it: the caller's hash, the callee's g_b, then both keys.
    void exchange_keys() {
        const auto config = fixture_dh_config();
        const auto hash = caller.call->init_exchange(config, std::nullopt);
        const auto gB = callee.call->init_exchange(config, hash);
        const auto callerParams = caller.call->exchange_keys(gB, 0);
        const auto calleeParams =
            callee.call->exchange_keys(callerParams.g_a_or_b, callerParams.key_fingerprint);
        fingerprint = callerParams.key_fingerprint;
        calleeFingerprint = calleeParams.key_fingerprint;
    }

    void connect(const std::vector<std::string>& versions, bool p2pAllowed = true,
                 const std::optional<std::string>& custom = std::nullopt,
                 const std::vector<p2p::RTCServer>& servers = {}) {
        callee.call->connect(servers, versions, p2pAllowed, custom);
        caller.call->connect(servers, versions, p2pAllowed, custom);
    }

    bool wait_connected() {
        return eventually([&] { return caller.connected() && callee.connected(); });
    }

    void stop() {
        tamper = nullptr;
        caller.call->stop();
        callee.call->stop();
        relay->BlockingCall([] {});
    }

    P2PSide caller;
    P2PSide callee;
    int64_t fingerprint = 0;
    int64_t calleeFingerprint = 0;
    wrtc::utils::synchronized_callback<void(bool, bytes::binary&)> tamper;
    // Every packet is delivered twice, as a replaying relay would.
    std::atomic<bool> replay{false};
    // Runs the calls' state tasks.
    std::unique_ptr<wrtc::utils::SafeThread> update;

private:
    void wire(P2PSide& from, P2PSide& to, bool fromCaller) {
        const std::weak_ptr<instances::P2PCall> target = to.call;
        from.call->on_signaling_data([this, &from, target, fromCaller](const bytes::binary& data) {
            from.sent.add(data);
            relay->PostTask([this, target, fromCaller, packet = data]() mutable {
                tamper(fromCaller, packet);
                const auto call = target.lock();
                if (!call || packet.empty()) {
                    return;
                }
                try {
                    call->send_signaling_data(packet);
                    if (replay) {
                        call->send_signaling_data(packet);
                    }
                } catch (const std::exception&) {
                    // The peer has stopped; a script would drop the packet too.
                }
            });
        });
    }

    std::unique_ptr<wrtc::utils::SafeThread> relay;
};

}  // namespace sonorix::testing

// Three participants in one conference, each a core object of its own, through the test
// server's forwarder, which relays every participant's RTP to the others without decoding it,
// and a stand-in for the service's chain. They agree on one emoji fingerprint, each hears the
// other two tones (told apart by their sources) and sees the others' video, and what the
// forwarder relays is sealed end to end: every payload it saw carries the frame layout of an
// epoch of the chain, which only the participants hold keys for; so is a screen shared on a
// second connection. A fourth who joins later
// brings a new key and fingerprint to all, and media flow among the four.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <wrtc/utils/json.hpp>

#include "block_relay.hpp"
#include "p2p_test_support.hpp"
#include "sonorix.hpp"
#include "tests/support/group_server.hpp"

namespace sonorix::testing {
namespace {

using media::AudioDescription;
using media::MediaDescription;
using media::MediaSource;
using media::VideoDescription;
using Mode = media::StreamManager::Mode;
using Device = media::StreamManager::Device;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChat = 1;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr std::array<double, 4> kTones = {450, 750, 1150, 1550};
constexpr auto kLimit = std::chrono::seconds(25);
// The test waits at most seven times kLimit in all (four agreements, two rounds of media and the
// screen share). Each participant's sources last that long, whatever each step took on the way,
// so that a step that comes late still finds media flowing: short files, repeated.
constexpr auto kMediaTime = 7 * kLimit;
constexpr int kToneSeconds = 5;
// The gradient moves by 4 a picture: 64 pictures come back to the first.
constexpr int kVideoFrames = 64;
constexpr int kFps = 15;

// What one participant receives: the left channel of each audio source's newest second, and
// the number of pictures per video source.
class Received {
public:
    void add(Mode mode, Device device, const std::vector<wrtc::models::Frame>& frames) {
        if (mode != Mode::PLAYBACK) return;
        std::lock_guard lock(mutex_);
        for (const auto& frame : frames) {
            const auto ssrc = static_cast<uint32_t>(frame.ssrc);
            if (device == Device::MICROPHONE) {
                auto& left = audio_[ssrc];
                const auto* samples = reinterpret_cast<const int16_t*>(frame.data.data());
                for (size_t i = 0; i + 1 < frame.data.size() / 2; i += kChannels) {
                    left.push_back(samples[i]);
                }
                if (left.size() > 2 * kSampleRate) {
                    left.erase(left.begin(), left.end() - kSampleRate);
                }
            } else if (device == Device::CAMERA) {
                ++pictures_[ssrc];
            }
        }
    }
    // The candidate tone that carries nearly all the power of the source's newest second.
    std::optional<double> tone_of(uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        const auto found = audio_.find(ssrc);
        if (found == audio_.end() || found->second.size() < kSampleRate) return std::nullopt;
        const std::vector<double> last(found->second.end() - kSampleRate, found->second.end());
        return clear_tone(last, {kTones.begin(), kTones.end()}, 1e3);
    }
    int64_t pictures_of(uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        return pictures_[ssrc];
    }

private:
    std::mutex mutex_;
    std::map<uint32_t, std::vector<double>> audio_;
    std::map<uint32_t, int64_t> pictures_;
};

struct Participant {
    std::unique_ptr<Sonorix> core = std::make_unique<Sonorix>();
    int64_t userId = 0;
    uint32_t audioSsrc = 0;
    std::vector<wrtc::models::SsrcGroup> videoGroups;
    int conn = 0;
    Received received;
};

class ConferenceMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sonorix-conference-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        for (auto& p : participants) p.core.reset();
        std::filesystem::remove_all(folder);
    }

    void join(size_t i) {
        Participant& p = participants[i];
        joined = i + 1;
        p.userId = 100 + static_cast<int64_t>(i);
        Sonorix& core = *p.core;
        core.create_p2p_call(kChat);
        relay.attach(core);
        core.on_frames([&p](int64_t, Mode mode, Device device,
                            const std::vector<wrtc::models::Frame>& frames) {
            p.received.add(mode, device, frames);
        });
        const auto joined = core.init_conference(kChat, p.userId, relay.last_block());
        ASSERT_TRUE(relay.publish_join(core, kChat, joined.block));

        const auto payload = wrtc::utils::json::parse(joined.payload);
        p.audioSsrc = static_cast<uint32_t>(payload["ssrc"].get<int64_t>());
        for (const auto& group : payload["ssrc-groups"]) {
            wrtc::models::SsrcGroup parsed;
            parsed.semantics = group["semantics"].get<std::string>();
            for (const auto& source : group["sources"]) {
                parsed.ssrcs.push_back(static_cast<uint32_t>(source.get<int64_t>()));
            }
            p.videoGroups.push_back(std::move(parsed));
        }

        const auto tone = folder / ("tone" + std::to_string(i) + ".raw");
        const auto video = folder / ("video" + std::to_string(i) + ".yuv");
        write_tone(tone, kTones[i], kToneSeconds);
        write_video(video, kWidth, kHeight, kVideoFrames);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kMediaTime).count();
        const std::string toneCommand = repeated(tone, seconds / kToneSeconds + 1);
        const std::string videoCommand = repeated(video, seconds * kFps / kVideoFrames + 1);
        // The same pictures serve as the screen, shared only when a test asks for it. Its reader
        // runs from the start of the call, so it too needs pictures left when it is shared.
        core.set_stream_sources(
            kChat, Mode::CAPTURE,
            MediaDescription(
                AudioDescription(MediaSource::SHELL, toneCommand, kSampleRate, kChannels),
                std::nullopt,
                VideoDescription(MediaSource::SHELL, videoCommand, kWidth, kHeight, kFps),
                VideoDescription(MediaSource::SHELL, videoCommand, kWidth, kHeight, kFps)));
        core.set_stream_sources(
            kChat, Mode::PLAYBACK,
            MediaDescription(AudioDescription(MediaSource::EXTERNAL, "", kSampleRate, kChannels),
                             std::nullopt, VideoDescription(MediaSource::EXTERNAL, "", 0, 0, 0),
                             std::nullopt));

        boost::json::object request{{"cmd", "forward-join"}, {"payload", joined.payload}};
        const auto answer = server.request(std::move(request));
        p.conn = static_cast<int>(answer.at("conn").as_int64());
        core.connect(kChat, std::string(answer.at("answer").as_string()), false);
    }

    // A command that writes the file `times` times over.
    static std::string repeated(const std::filesystem::path& file, int64_t times) {
        std::string command = "exec cat";
        for (int64_t k = 0; k < times; ++k) command += " '" + file.string() + "'";
        return command;
    }

    // Relays until the first `count` participants show one fingerprint; false after kLimit.
    bool agree(size_t count) {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            relay.pump();
            const std::string first = participants[0].core->get_emojis_fingerprint(kChat);
            bool same = !first.empty();
            for (size_t i = 1; i < count; ++i) {
                same = same && participants[i].core->get_emojis_fingerprint(kChat) == first;
            }
            if (same) return true;
            relay.wait_for_events(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Tells each participant who sends which audio and asks for the others' video.
    void introduce() {
        std::vector<wrtc::models::SsrcMapping> mappings;
        for (const auto& p : in_call()) {
            mappings.push_back({p.userId, static_cast<int32_t>(p.audioSsrc)});
        }
        for (auto& p : in_call()) {
            p.core->update_audio_ssrc_mappings(kChat, mappings);
            for (const auto& other : in_call()) {
                if (&other == &p) continue;
                p.core->add_incoming_video(
                    kChat, other.userId, "user" + std::to_string(other.userId), other.videoGroups);
            }
        }
    }

    // Whether each participant hears each other's tone from its source and sees its pictures.
    bool all_received() {
        for (auto& p : in_call()) {
            for (const auto& other : in_call()) {
                if (&other == &p) continue;
                const size_t index = static_cast<size_t>(other.userId - 100);
                if (p.received.tone_of(other.audioSsrc) != kTones[index]) return false;
                if (p.received.pictures_of(other.videoGroups.at(0).ssrcs.at(0)) < 10) return false;
            }
        }
        return true;
    }

    std::filesystem::path folder;
    GroupServer server;
    BlockRelay relay;
    std::array<Participant, 4> participants;

    boost::json::object forward_stats(int conn) {
        auto answer = server.request(boost::json::object{{"cmd", "forward-stats"}, {"conn", conn}});
        return answer.at("stats").as_object();
    }

    // Payloads of pictures (not of sound) the forwarder sampled from a connection.
    size_t relayed_video(int conn) {
        const auto stats = forward_stats(conn);
        const auto& samples = stats.at("samples").as_array();
        return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](const auto& s) {
            return s.at("payloadType").as_int64() != 111;
        }));
    }

    // Every payload the forwarder sampled from the connection names an epoch of the chain right
    // after the first bytes a picture keeps readable: it is a sealed frame, not Opus or VP8.
    void expect_sealed(int conn) {
        const auto hashes = relay.block_hashes();
        const auto stats = forward_stats(conn);
        const auto& samples = stats.at("samples").as_array();
        ASSERT_FALSE(samples.empty()) << "connection " << conn;
        for (const auto& sample : samples) {
            const std::string hex(sample.at("hex").as_string());
            const bool audio = sample.at("payloadType").as_int64() == 111;
            // A picture larger than a packet goes on in packets without a VP8 start bit (the
            // descriptor's first byte: S 0x10, partition 0) whose payload is all sealed bytes.
            const unsigned descriptor = std::stoul(hex.substr(0, 2), nullptr, 16);
            if (!audio && (descriptor & 0x17) != 0x10) continue;
            bool sealed = false;
            for (const auto& hash : hashes) {
                std::string expected;
                static constexpr char kDigits[] = "0123456789abcdef";
                for (size_t k = 0; k < 4; ++k) {
                    expected += kDigits[hash[k] >> 4];
                    expected += kDigits[hash[k] & 15];
                }
                // Audio frames are sealed whole: count of epochs, then the first epoch's hash.
                if (audio && hex.substr(8, 8) == expected) sealed = true;
                if (!audio && hex.find(expected) != std::string::npos) sealed = true;
            }
            EXPECT_TRUE(sealed) << "payload " << hex << " of ssrc " << sample.at("ssrc");
        }
    }
    size_t joined = 0;

    std::span<Participant> in_call() { return {participants.data(), joined}; }

    // Each participant in the call hears every other's tone and sees its video, within kLimit.
    void expect_all_received() {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline && !all_received()) {
            relay.pump();
            relay.wait_for_events(std::chrono::milliseconds(200));
        }
        for (auto& p : in_call()) {
            for (const auto& other : in_call()) {
                if (&other == &p) continue;
                const size_t index = static_cast<size_t>(other.userId - 100);
                EXPECT_EQ(p.received.tone_of(other.audioSsrc), kTones[index])
                    << p.userId << " hearing " << other.userId;
                EXPECT_GE(p.received.pictures_of(other.videoGroups.at(0).ssrcs.at(0)), 10)
                    << p.userId << " seeing " << other.userId;
            }
            EXPECT_FALSE(p.received.tone_of(p.audioSsrc).has_value()) << "no echo of its own";
        }
    }
};

TEST_F(ConferenceMediaTest, ParticipantsAgreeHearAndSeeEachOtherAndTheServerReadsNothing) {
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        join(i);
        ASSERT_TRUE(agree(i + 1)) << "no common fingerprint";
    }
    const std::string three = participants[0].core->get_emojis_fingerprint(kChat);
    for (auto& p : in_call()) EXPECT_EQ(p.core->get_emojis_fingerprint(kChat), three);
    introduce();
    expect_all_received();

    for (const auto& p : in_call()) expect_sealed(p.conn);

    // The first participant shares its screen on a second connection, sealed the same way.
    Participant& sharer = participants[0];
    const std::string screenPayload = sharer.core->init_presentation(kChat);
    const auto screen =
        server.request(boost::json::object{{"cmd", "forward-join"}, {"payload", screenPayload}});
    const int screenConn = static_cast<int>(screen.at("conn").as_int64());
    sharer.core->connect(kChat, std::string(screen.at("answer").as_string()), true);
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline && relayed_video(screenConn) == 0) {
        relay.pump();
        relay.wait_for_events(std::chrono::milliseconds(200));
    }
    ASSERT_GT(relayed_video(screenConn), 0) << "the screen share sent nothing";
    expect_sealed(screenConn);

    // A fourth participant joins later: a new block, so a new key and a new fingerprint for
    // everyone, and media flow among all four under it.
    join(3);
    ASSERT_TRUE(agree(4)) << "no common fingerprint after the fourth joined";
    const std::string four = participants[3].core->get_emojis_fingerprint(kChat);
    EXPECT_NE(four, three);
    for (auto& p : in_call()) EXPECT_EQ(p.core->get_emojis_fingerprint(kChat), four);
    introduce();
    expect_all_received();
}

}  // namespace
}  // namespace sonorix::testing

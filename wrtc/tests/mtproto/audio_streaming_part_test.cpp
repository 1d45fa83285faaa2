/*
 * Checks how a downloaded audio part is cut into 10 ms chunks of PCM per source. The helpers make
 * real Ogg files with ffmpeg, from samples that can be computed again or from sine tones, and
 * attach the stream metadata that says which source speaks on which channel. A test builds a part,
 * then asks it for chunks with a decoder kept outside the part until an empty list marks the end.
 * Group parts take their sources from the metadata, while unified parts number their channels.
 * Damaged input must lead to an empty list, not to an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>
#include <wrtc/models/media_segment.hpp>

#include "part_fixtures.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using testing::Bytes;
using testing::TempDir;
using Chunks = std::vector<AudioStreamingPartState::Channel>;

constexpr int kRate = 48000;
// 10 ms at 48 kHz: 48000 / 100 = 480 samples per channel.
constexpr int kStep = 480;

// A known, exactly reproducible sample of channel `c` at index `i`.
int16_t sample_at(int c, int i) {
    // At index 100 channel 0 gives 300 - 10000 = -9700 and channel 1 gives 400 - 10000 + 1 =
    // -9599, so swapped or shifted channels do not compare equal. The values stay well inside 16
    // bits.
    return static_cast<int16_t>((i * (c + 3)) % 20000 - 10000 + c);
}

// Writes one sample per channel, then moves to the next index, which is the layout ffmpeg reads as
// raw s16le.
std::vector<int16_t> interleaved(int channels, int samples) {
    std::vector<int16_t> out;
    for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) out.push_back(sample_at(c, i));
    }
    return out;
}

// A lossless Ogg part whose decoded samples are exactly `interleaved(channels, samples)`.
Bytes flac_part(int channels, int samples, const std::string& metadata,
                const std::string& sampleFormat = "s16") {
    TempDir dir;
    testing::write_pcm(dir.path("in.pcm"), interleaved(channels, samples));
    // The metadata is appended directly after the sample format, so a non-empty string has to
    // bring its own leading space.
    testing::run_ffmpeg("-f s16le -ar 48000 -ac " + std::to_string(channels) + " -i " +
                        dir.path("in.pcm").string() + " -c:a flac -sample_fmt " + sampleFormat +
                        metadata + " -f ogg " + dir.path("out.ogg").string());
    return testing::read_file(dir.path("out.ogg"));
}

Bytes opus_part(int channels, double seconds, const std::string& metadata) {
    TempDir dir;
    std::string exprs = "0.5*sin(2*PI*440*t)";
    // The bar separates the expressions of the channels, so a second one makes the source stereo.
    // It sits inside quotes because the shell would otherwise read it as a pipe.
    if (channels == 2) exprs += "|0.3*sin(2*PI*1000*t)";
    testing::run_ffmpeg("-f lavfi -i 'aevalsrc=exprs=" + exprs +
                        ":s=48000:d=" + std::to_string(seconds) + "' -c:a libopus" + metadata +
                        " -f ogg " + dir.path("out.ogg").string());
    return testing::read_file(dir.path("out.ogg"));
}

// A record reads as the 10 ms step at which it takes effect, the decoded channel and the SSRC that
// has the channel from then on.
std::string tg_meta(const std::vector<testing::UpdateRecord>& updates) {
    return testing::stream_metadata(
        {{"TG_META", testing::base64(testing::channel_updates(updates))}});
}

std::vector<int16_t> channel_slice(int channel, int first, int count) {
    std::vector<int16_t> out;
    for (int i = first; i < first + count; ++i) out.push_back(sample_at(channel, i));
    return out;
}

// Sums in double, since a few loud squares would already overflow 32 bits. An empty list gives 0
// and avoids a division by zero.
double rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (const int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(AudioStreamingPart, ChannelUpdatesMoveASourceBetweenDecodedChannels) {
    // Source 11 has channel 0 for steps 0 to 49 and source 22 takes it over at step 50. Nobody is
    // given channel 1, so its samples must not turn up in the chunks.
    AudioStreamingPart part(flac_part(2, kRate, tg_meta({{0, 0, 11}, {50, 0, 22}})), "ogg", false);
    EXPECT_EQ(part.get_remaining_milliseconds(), 1000);
    AudioStreamingPartPersistentDecoder decoder;
    const std::vector<int16_t> silence(kStep, 0);
    for (int step = 0; step < 100; ++step) {
        const Chunks chunks = part.get_10ms_per_channel(decoder);
        // Both sources are listed from the first step to the last. The one without a channel gets
        // a full chunk of zeros, so the number of chunks does not change in the middle of a part.
        ASSERT_EQ(chunks.size(), 2u) << "step " << step;
        EXPECT_EQ(chunks[0].ssrc, 11u);
        EXPECT_EQ(chunks[1].ssrc, 22u);
        const auto expected = channel_slice(0, step * kStep, kStep);
        EXPECT_EQ(chunks[0].pcm, step < 50 ? expected : silence) << "step " << step;
        EXPECT_EQ(chunks[1].pcm, step < 50 ? silence : expected) << "step " << step;
        // The remaining time drops by 10 ms with each call: 990 after step 0 and 0 after step 99.
        EXPECT_EQ(part.get_remaining_milliseconds(), 1000 - 10 * (step + 1));
    }
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
    // Asking again after the end is allowed and stays empty.
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
    EXPECT_EQ(part.get_remaining_milliseconds(), 0);
}

TEST(AudioStreamingPart, SourcesFollowTheirChannelsAndUnknownChannelsAreSilent) {
    // Source 7 swaps to channel 1 at step 3 (taking it from 9, which goes silent); 5 points at a
    // channel the audio does not have.
    AudioStreamingPart part(
        flac_part(2, 10 * kStep, tg_meta({{0, 0, 7}, {0, 1, 9}, {0, 5, 5}, {3, 1, 7}})), "ogg",
        false);
    AudioStreamingPartPersistentDecoder decoder;
    const std::vector<int16_t> silence(kStep, 0);
    for (int step = 0; step < 10; ++step) {
        const Chunks chunks = part.get_10ms_per_channel(decoder);
        ASSERT_EQ(chunks.size(), 3u);
        // Chunks come in rising order of SSRC, 5, 7, 9, although the updates name 7 first.
        EXPECT_EQ(chunks[0].ssrc, 5u);
        EXPECT_EQ(chunks[0].pcm, silence);
        EXPECT_EQ(chunks[1].ssrc, 7u);
        EXPECT_EQ(chunks[1].pcm, channel_slice(step < 3 ? 0 : 1, step * kStep, kStep));
        EXPECT_EQ(chunks[2].ssrc, 9u);
        EXPECT_EQ(chunks[2].pcm, step < 3 ? channel_slice(1, step * kStep, kStep) : silence);
    }
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
}

TEST(AudioStreamingPart, SourcesBeyondTheBoundAreDroppedAndStillTakeTheirChannels) {
    // Created before the part, because the warning is already logged while the part is
    // constructed.
    testing::LogCapture log(webrtc::LS_WARNING);
    constexpr uint32_t kFirst = 1000;
    constexpr int kNamed = 40;
    // Source kFirst + i on channel i; at step 5 a source that is not played takes channel 0.
    std::vector<testing::UpdateRecord> updates;
    for (int i = 0; i < kNamed; ++i) updates.push_back({0, i, kFirst + i});
    // The bound is 32, so this is source 1032, which gets no chunks of its own. It must still take
    // channel 0, or source 1000 would go on playing audio that is no longer its own.
    updates.push_back({5, 0, kFirst + AudioStreamingPartState::kMaxSources});
    AudioStreamingPart part(flac_part(2, 10 * kStep, tg_meta(updates)), "ogg", false);
    EXPECT_TRUE(log.contains("names 40 sources, only the first 32 are played"));
    AudioStreamingPartPersistentDecoder decoder;
    const std::vector<int16_t> silence(kStep, 0);
    for (int step = 0; step < 10; ++step) {
        const Chunks chunks = part.get_10ms_per_channel(decoder);
        ASSERT_EQ(chunks.size(), AudioStreamingPartState::kMaxSources) << "step " << step;
        for (size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i].ssrc, kFirst + i);
        EXPECT_EQ(chunks[0].pcm, step < 5 ? channel_slice(0, step * kStep, kStep) : silence);
        // Source 1001 keeps channel 1 throughout, while source 1002 points at channel 2, which
        // two-channel audio does not have.
        EXPECT_EQ(chunks[1].pcm, channel_slice(1, step * kStep, kStep));
        EXPECT_EQ(chunks[2].pcm, silence);
    }
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
}

TEST(AudioStreamingPart, UnifiedStreamNumbersItsChannels) {
    constexpr int kChannels = 6;
    // 3 * 480 + 120 = 1560 samples give three full chunks and one of 120, which is handed out
    // short and not padded. There is no metadata: a unified part does not need channel updates,
    // and its SSRCs are the channel index plus one.
    AudioStreamingPart part(flac_part(kChannels, 3 * kStep + 120, ""), "ogg", true);
    AudioStreamingPartPersistentDecoder decoder;
    for (int step = 0; step < 4; ++step) {
        const Chunks chunks = part.get_10ms_per_channel(decoder);
        ASSERT_EQ(chunks.size(), static_cast<size_t>(kChannels));
        const int count = step < 3 ? kStep : 120;  // the last step is short
        for (int c = 0; c < kChannels; ++c) {
            EXPECT_EQ(chunks[c].ssrc, static_cast<uint32_t>(c + 1));
            EXPECT_EQ(chunks[c].pcm, channel_slice(c, step * kStep, count));
        }
    }
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
}

TEST(AudioStreamingPart, OpusStereoSecondGivesOneHundredSteps) {
    AudioStreamingPart part(opus_part(2, 1.0, tg_meta({{0, 0, 11}, {0, 1, 22}})), "ogg", false);
    // Just a lower bound, as an Opus stream can announce more than the audible second because of
    // its padding. The steps handed out must still be exactly 100.
    EXPECT_GE(part.get_remaining_milliseconds(), 1000);
    AudioStreamingPartPersistentDecoder decoder;
    double energy[2] = {0, 0};
    for (int step = 0; step < 100; ++step) {
        const Chunks chunks = part.get_10ms_per_channel(decoder);
        ASSERT_EQ(chunks.size(), 2u) << "step " << step;
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(chunks[c].pcm.size(), static_cast<size_t>(kStep));
            // Opus is lossy, so loudness is compared and not samples. The 440 Hz tone has 4.4
            // periods in a step, which makes the RMS of single steps vary, hence the average over
            // 100 of them.
            energy[c] += rms(chunks[c].pcm);
        }
    }
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
    // 0.5 and 0.3 of full scale: RMS about 11585 and 6951 on average.
    EXPECT_NEAR(energy[0] / 100, 11585, 1500);
    EXPECT_NEAR(energy[1] / 100, 6951, 1000);
}

TEST(AudioStreamingPart, PartsAtOtherRatesAreResampledToFortyEightKilohertz) {
    // Every step is handed out as 480 samples of 48 kHz, whatever the part was made at.
    for (const int rate : {44100, 32000, 96000}) {
        SCOPED_TRACE(rate);
        TempDir dir;
        testing::run_ffmpeg(
            "-f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*1000*t):s=" + std::to_string(rate) +
            ":d=1' -c:a flac -sample_fmt s16 -f ogg " + dir.path("part.ogg").string());
        AudioStreamingPart part(testing::read_file(dir.path("part.ogg")), "ogg", true);
        AudioStreamingPartPersistentDecoder decoder;
        std::vector<int16_t> all;
        for (Chunks chunks = part.get_10ms_per_channel(decoder); !chunks.empty();
             chunks = part.get_10ms_per_channel(decoder)) {
            ASSERT_EQ(chunks.size(), 1u);
            all.insert(all.end(), chunks[0].pcm.begin(), chunks[0].pcm.end());
        }
        // Allows 1 ms of difference, 48 samples, for what the resampler holds back or adds at the
        // ends.
        EXPECT_NEAR(static_cast<double>(all.size()), kRate, 48);
        // A 1000 Hz tone rises through zero once per period, so one second gives about 1000
        // crossings. Lost or repeated stretches of audio would change the count.
        int crossings = 0;
        for (size_t i = 1; i < all.size(); ++i) {
            if (all[i - 1] < 0 && all[i] >= 0) ++crossings;
        }
        EXPECT_NEAR(crossings, 1000, 2);
        // Leaves out 1000 samples at each end, where the resampler may fade. The full tone has an
        // RMS of about 11585, so 10000 shows that it was not weakened.
        EXPECT_GT(rms(std::vector<int16_t>(all.begin() + 1000, all.end() - 1000)), 10000);
    }
}

TEST(AudioStreamingPart, PersistentDecoderIsKeptWhileParametersStayTheSame) {
    AudioStreamingPartPersistentDecoder decoder;
    // The part dies at the end of each call while the decoder is captured by reference and lives
    // on, just as it does across the parts of a stream.
    const auto play_all = [&](Bytes bytes) {
        AudioStreamingPart part(std::move(bytes), "ogg", true);
        int steps = 0;
        while (!part.get_10ms_per_channel(decoder).empty()) ++steps;
        return steps;
    };
    EXPECT_EQ(play_all(opus_part(2, 0.2, "")), 20);
    // Kept as an address to compare with later: the second stereo part must find the same state
    // and the same codec context, and the mono part must get a new state.
    const auto* first = decoder.get_state();
    ASSERT_NE(first, nullptr);
    const AVCodecContext* context = first->get_context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(play_all(opus_part(2, 0.2, "")), 20);
    EXPECT_EQ(decoder.get_state(), first);
    EXPECT_EQ(decoder.get_state()->get_context(), context);
    EXPECT_EQ(play_all(opus_part(1, 0.2, "")), 20);
    EXPECT_NE(decoder.get_state(), first);
}

// The set bits of the mask, from the lowest up, are paired with the names in order: 5 is binary
// 101, so a gets 0 and b gets 2. If names and bits differ in number the mapping is empty. A
// trailing space adds no name but a leading one adds an empty name, and a repeated name keeps its
// first channel. Bit 31 has to work too, so the mask cannot be read as a signed 32-bit number.
TEST(AudioStreamingPart, EndpointMappingFollowsTheBitsOfTheMask) {
    struct Case {
        std::string mask;
        std::string endpoints;
        std::map<std::string, int32_t> expected;
    };
    const std::vector<Case> cases = {
        {"5", "a b", {{"a", 0}, {"b", 2}}},
        {"5", "a b c", {}},
        {"2147483648", "x", {{"x", 31}}},
        {"6", "a b ", {{"a", 1}, {"b", 2}}},
        {"3", " a", {{"", 0}, {"a", 1}}},
        {"3", "a a", {{"a", 0}}},
        {"banana", "a", {}},
    };
    for (const auto& c : cases) {
        const std::string metadata = testing::stream_metadata(
            {{"TG_META", testing::base64(testing::channel_updates({{0, 0, 1}}))},
             {"ACTIVE_MASK", c.mask},
             {"ENDPOINTS", c.endpoints}});
        AudioStreamingPart part(flac_part(1, kStep, metadata), "ogg", false);
        EXPECT_EQ(part.get_endpoint_mapping(), c.expected)
            << "mask " << c.mask << " endpoints '" << c.endpoints << "'";
    }
}

TEST(AudioStreamingPart, GroupPartWithoutUsableChannelUpdatesPlaysNothing) {
    const Bytes truncated = [] {
        Bytes bytes = testing::channel_updates({{0, 0, 1}, {5, 0, 2}});
        // One byte short makes the second record incomplete, and then the complete first one is
        // not used either.
        bytes.pop_back();
        return bytes;
    }();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no metadata", ""},
        {"not base64", testing::stream_metadata({{"TG_META", "AAAA*AAA"}})},
        {"truncated", testing::stream_metadata({{"TG_META", testing::base64(truncated)}})},
        {"no updates", tg_meta({})},
    };
    for (const auto& [name, metadata] : cases) {
        // The audio itself is intact, so the silence comes from the channel updates alone. Without
        // them a group part has no source to give the samples to.
        AudioStreamingPart part(flac_part(1, 2 * kStep, metadata), "ogg", false);
        AudioStreamingPartPersistentDecoder decoder;
        EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty()) << name;
        EXPECT_EQ(part.get_remaining_milliseconds(), 0) << name;
    }
}

TEST(AudioStreamingPart, BrokenPartsYieldNothing) {
    const Bytes good = flac_part(1, 2 * kStep, tg_meta({{0, 0, 1}}));
    // A third of a file that holds two steps.
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 3));
    Bytes garbage(4000);
    // Neighbouring bytes differ by 131 modulo 256, so two equal bytes in a row cannot occur, and
    // with them no "OggS" page mark.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string container;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "ogg"});
    cases.push_back({"unknown container", good, "no-such-format"});
    cases.push_back({"garbage", garbage, "ogg"});
    // The bytes are a good Ogg file, but the container named is binding and is not guessed from
    // the content.
    cases.push_back({"wrong container", good, "matroska"});
    for (auto& c : cases) {
        AudioStreamingPart part(std::move(c.bytes), c.container, false);
        AudioStreamingPartPersistentDecoder decoder;
        EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty()) << c.name;
        EXPECT_TRUE(part.get_endpoint_mapping().empty()) << c.name;
        EXPECT_EQ(part.get_remaining_milliseconds(), 0) << c.name;
    }
    // A part cut short plays what it has and then stops.
    AudioStreamingPart part(std::move(cut), "ogg", false);
    AudioStreamingPartPersistentDecoder decoder;
    // The loop stops at 10 steps, so a part that failed to end would fail the check below and not
    // hang the test.
    int steps = 0;
    while (!part.get_10ms_per_channel(decoder).empty() && steps < 10) ++steps;
    EXPECT_LT(steps, 2);
}

TEST(AudioStreamingPart, SampleFormatsOtherThanSixteenBitAndFloatEndThePart) {
    testing::LogCapture log(webrtc::LS_ERROR);
    // 24-bit FLAC decodes to 32-bit integers.
    AudioStreamingPart part(flac_part(1, 2 * kStep, "", "s32"), "ogg", true);
    AudioStreamingPartPersistentDecoder decoder;
    EXPECT_TRUE(part.get_10ms_per_channel(decoder).empty());
    EXPECT_TRUE(log.contains("Unexpected sample_fmt"));
}

TEST(AudioStreamingPart, SegmentDecodesItsAudioWithItsOwnDecoder) {
    wrtc::models::MediaSegment segment;
    EXPECT_EQ(segment.audio, nullptr);
    EXPECT_EQ(segment.unified, nullptr);
    // A new segment holds a decoder without state; the state appears with the first decoded step.
    EXPECT_EQ(segment.decoder.get_state(), nullptr);
    segment.audio = std::make_unique<AudioStreamingPart>(
        flac_part(1, 2 * kStep, tg_meta({{0, 0, 5}})), "ogg", false);
    for (int step = 0; step < 2; ++step) {
        // The decoder belongs to the segment and not to the part, so it has to be passed in on
        // each call.
        const Chunks chunks = segment.audio->get_10ms_per_channel(segment.decoder);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].pcm, channel_slice(0, step * kStep, kStep));
    }
    EXPECT_NE(segment.decoder.get_state(), nullptr);
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto

// Playback of broadcasts made of real parts (ffmpeg-made media in the service's containers): what
// reaches the audio and video sinks, step by step on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>

#include "broadcast_fixtures.hpp"
#include "stream_harness.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using testing::AudioRecord;
using testing::BroadcastFixtures;
using testing::Bytes;
using testing::Request;
using testing::Status;
using testing::StreamHarness;
using testing::VideoRecord;

constexpr int64_t kT0 = testing::kFirstTimestamp;
// Samples per channel in one 10 ms step at 48 kHz; multiply by the channel count for interleaved
// data.
constexpr size_t kStep = 480;

const BroadcastFixtures& fixtures() {
    return BroadcastFixtures::get();
}

std::vector<AudioRecord> of_source(const std::vector<AudioRecord>& frames, uint32_t ssrc) {
    std::vector<AudioRecord> out;
    for (const auto& frame : frames) {
        if (frame.ssrc == ssrc) out.push_back(frame);
    }
    return out;
}

// Channel `channel` of the frames, end to end.
std::vector<int16_t> channel_of(const std::vector<AudioRecord>& frames, size_t channel) {
    std::vector<int16_t> out;
    for (const auto& frame : frames) {
        // Samples are interleaved, so channel 1 of a stereo frame is read at indices 1, 3, 5 and
        // so on.
        for (size_t i = channel; i < frame.samples.size(); i += frame.channels) {
            out.push_back(frame.samples[i]);
        }
    }
    return out;
}

// The frequency of a tone at 48 kHz, from its upward zero crossings.
double frequency_of(const std::vector<int16_t>& samples) {
    // One upward crossing is counted per period: 440 crossings in 48000 samples give 440 Hz. Empty
    // input would give NaN, so callers first assert that there are frames.
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    }
    return crossings * 48000.0 / static_cast<double>(samples.size());
}

// Root mean square, 0 for no samples. The half-scale sine of the fixtures comes to about 16384 /
// 1.414 = 11585, well above the 3000 that the tests take as audible.
double rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (const int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Every frame of one 10 ms step of one source is one step after the previous one.
void expect_continuous(const std::vector<AudioRecord>& frames) {
    // Expects one frame per tick, so several sources must be separated first. A failed ASSERT
    // leaves only this helper and the calling test goes on; lists of zero or one frame pass.
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].tick - frames[i - 1].tick, 10) << "gap before frame " << i;
    }
}

// Each segment is the same one-second tone. 440 Hz fits whole periods into a second, so the
// segments join in phase and the measured frequency holds across the seams.
TEST(BroadcastPlayback, GroupStreamPlaysAContinuousToneOfTheRightLengthAndFrequency) {
    StreamHarness h(false);
    h.stream().enable_audio_incoming(true);
    h.auto_answer([](const Request&) { return std::optional<Bytes>(fixtures().tone); });
    h.stream().connect();
    h.play(6000);
    const auto frames = of_source(h.audio(), BroadcastFixtures::kToneSsrc);
    EXPECT_EQ(frames.size(), h.audio().size()) << "one source only";
    ASSERT_FALSE(frames.empty());
    // Playback starts as soon as three segments are ready (a few steps), then never pauses.
    EXPECT_LT(frames.front().tick, 50);
    EXPECT_GE(frames.back().tick, 5990);
    expect_continuous(frames);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.channels, 1u);
        ASSERT_EQ(frame.sampleRate, 48000u);
        ASSERT_EQ(frame.samples.size(), kStep);
        // `size` counts bytes, two for each sample.
        ASSERT_EQ(frame.size, kStep * 2);
        ASSERT_GT(rms(frame.samples), 3000) << "silence at tick " << frame.tick;
    }
    EXPECT_NEAR(frequency_of(channel_of(frames, 0)), BroadcastFixtures::kToneHz, 2.0);
}

TEST(BroadcastPlayback, NothingPlaysWithAudioDisabled) {
    StreamHarness h(false);
    h.auto_answer([](const Request&) { return std::optional<Bytes>(fixtures().tone); });
    h.stream().connect();
    h.play(2000);
    EXPECT_TRUE(h.audio().empty());
    // Segments went on regardless: the first ones were played and dropped.
    EXPECT_GT(h.stream().snapshot().segmentIds.front(), kT0 + 1000);
}

TEST(BroadcastPlayback, RebuffersUntilThreeSecondsAreReadyAgain) {
    StreamHarness h(false);
    h.stream().enable_audio_incoming(true);
    h.auto_answer([](const Request& request) -> std::optional<Bytes> {
        // Returning nullopt leaves the request outstanding, so the test can answer it by hand
        // later.
        if (request.timestamp > kT0 + 2000) return std::nullopt;  // only the first three
        return fixtures().tone;
    });
    h.stream().connect();
    h.play(3500);
    const auto played = h.audio();
    // Three one-second segments of 100 steps each.
    ASSERT_EQ(played.size(), 300u) << "three segments, then dry";
    EXPECT_TRUE(h.stream().snapshot().rebuffering);
    auto waiting = h.take_requests();
    // The list also holds the requests that were answered automatically; dropping those leaves the
    // three outstanding ones, for kT0 + 3000, + 4000 and + 5000.
    std::erase_if(waiting, [](const Request& r) { return r.timestamp <= kT0 + 2000; });
    ASSERT_EQ(waiting.size(), 3u);
    h.clear_frames();
    h.answer(waiting[0], Status::Success, fixtures().tone);
    h.answer(waiting[1], Status::Success, fixtures().tone);
    h.play(500);
    EXPECT_TRUE(h.audio().empty()) << "two ready seconds are not enough";
    h.answer(waiting[2], Status::Success, fixtures().tone);
    h.play(500);
    const auto resumed = h.audio();
    ASSERT_FALSE(resumed.empty());
    // The third answer arrives at tick 4000 (3500 + 500), and playback must resume within three
    // steps of it.
    EXPECT_LT(resumed.front().tick, 4000 + 30);
    expect_continuous(resumed);
}

// The service answers a request with at most the limit it names; a larger delivery is refused
// whole and its segment plays silence, while playback goes on.
TEST(BroadcastPlayback, PartsLargerThanTheRequestedLimitPlayNothing) {
    constexpr size_t kLimit = MTProtoStream::kPartSizeLimit;
    // The limit itself is still accepted, one byte more is not.
    for (const size_t size : {kLimit, kLimit + 1, 4 * kLimit}) {
        Bytes part = fixtures().tone;
        // Makes sure that the resize below pads the tone with zeros and does not cut it short. The
        // tone must stay playable with that padding, as the case of exactly kLimit bytes expects
        // sound.
        ASSERT_LT(part.size(), kLimit);
        part.resize(size, 0);
        StreamHarness h(false);
        testing::LogCapture log(webrtc::LS_WARNING);
        h.stream().enable_audio_incoming(true);
        h.auto_answer([&part](const Request& request) {
            EXPECT_EQ(request.limit, MTProtoStream::kPartSizeLimit);
            return std::optional<Bytes>(part);
        });
        h.stream().connect();
        h.play(2000);
        const auto frames = h.audio();
        // Looks at loudness and not at the number of frames, because a refused part may still
        // yield silent frames.
        const bool loud = std::any_of(frames.begin(), frames.end(), [](const AudioRecord& frame) {
            return rms(frame.samples) > 3000;
        });
        // Matches the stream's warning word for word, so a change of its text must be made here
        // too.
        const bool refused =
            log.contains("Refused a broadcast part of " + std::to_string(size) + " bytes");
        EXPECT_EQ(loud, size <= kLimit) << size;
        EXPECT_EQ(refused, size > kLimit) << size;
        // Segments were made ready and played all the same.
        EXPECT_GT(h.stream().snapshot().segmentIds.front(), kT0 + 1000) << size;
    }
}

TEST(BroadcastPlayback, ShortLastStepIsCompletedWithSilence) {
    StreamHarness h(false);
    h.stream().enable_audio_incoming(true);
    h.auto_answer([](const Request&) { return std::optional<Bytes>(fixtures().shortGroup); });
    h.stream().connect();
    // The same short part answers all requests, so exactly 11 frames after a full second also show
    // that the next segment does not start early when the audio of the first runs out.
    h.play(1000);
    const auto frames = h.audio();
    // Ten whole steps and one of 120 samples; the part has nothing after that.
    ASSERT_EQ(frames.size(), 11u);
    const auto& samples = fixtures().shortSamples;
    for (size_t step = 0; step < frames.size(); ++step) {
        ASSERT_EQ(frames[step].ssrc, 21u);
        ASSERT_EQ(frames[step].samples.size(), kStep);
        for (size_t i = 0; i < kStep; ++i) {
            // In the last step, sample 119 is at 10 * 480 + 119 = 4919, the final real one; from
            // sample 120 on the index reaches 4920 and silence is expected.
            const size_t at = step * kStep + i;
            ASSERT_EQ(frames[step].samples[i], at < samples.size() ? samples[at] : 0)
                << "step " << step << " sample " << i;
        }
    }
}

// Wired as the group connection wires the stream: frames to the remote audio sink, the number of
// sources to the sink's source count. A receiver writes one block per batch it gets, mixing the
// batch's frames, so each 10 ms step must come as one batch of all its sources: two sources into
// a mono 48 kHz file are then 100 blocks of 960 bytes a second, not 200 of alternating sources.
TEST(BroadcastPlayback, EveryStepOfSeveralSourcesReachesTheSinkAsOneBatch) {
    struct Frame {
        uint32_t ssrc;
        std::vector<int16_t> samples;
    };
    // Guards `batches`, which the sink's callback fills and the test body reads.
    std::mutex mutex;
    std::vector<std::vector<Frame>> batches;
    const auto sink =
        std::make_shared<media::RemoteAudioSink>([&](const media::RemoteAudioSink::Batch& batch) {
            std::vector<Frame> copy;
            for (const auto& frame : batch) {
                // The samples are copied inside the callback, so the checks don't depend on how
                // long the frame's buffer lives. `size` is in bytes: 960 bytes make 480 samples.
                copy.push_back(
                    {frame->ssrc, {frame->data, frame->data + frame->size / sizeof(int16_t)}});
            }
            std::lock_guard lock(mutex);
            batches.push_back(std::move(copy));
        });
    StreamHarness h(false);
    h.stream().on_audio_frame(
        [sink](std::unique_ptr<models::AudioFrame> frame) { sink->send_data(std::move(frame)); });
    h.stream().on_update_audio_source_count(
        [sink](int count) { sink->update_audio_source_count(count); });
    h.stream().enable_audio_incoming(true);
    h.auto_answer([](const Request&) { return std::optional<Bytes>(fixtures().twoSources); });
    h.stream().connect();
    // The extra 50 ms leave room for the few steps before playback starts, so that 100 whole steps
    // fit.
    h.play(1050);

    // Declared after the harness, so the lock is released before the harness is destroyed, also
    // when an ASSERT returns early.
    std::lock_guard lock(mutex);
    ASSERT_GE(batches.size(), 100u);
    const auto& samples = fixtures().twoSamples;
    for (size_t step = 0; step < 100; ++step) {
        const auto& batch = batches[step];
        ASSERT_EQ(batch.size(), 2u) << "step " << step;
        for (size_t source = 0; source < 2; ++source) {
            ASSERT_EQ(batch[source].ssrc,
                      source == 0 ? BroadcastFixtures::kFirstSsrc : BroadcastFixtures::kSecondSsrc);
            std::vector<int16_t> expected;
            for (size_t i = 0; i < kStep; ++i) {
                // Picks one source out of the interleaved samples: step 1, sample 0 of source 1 is
                // at (480 + 0) * 2 + 1 = 961.
                expected.push_back(samples[(step * kStep + i) * 2 + source]);
            }
            ASSERT_EQ(batch[source].samples, expected) << "step " << step << " source " << source;
        }
    }
}

// Three channels expose a merge that handles only mono or stereo. Unlike the group stream, which
// gives a frame to each source, the single stream delivers all channels interleaved under ssrc 1.
TEST(BroadcastPlayback, SingleStreamMergesItsChannelsIntoOneFrame) {
    StreamHarness h(true);
    h.auto_answer_time(testing::kStartMs);
    h.stream().enable_audio_incoming(true);
    h.auto_answer([](const Request&) { return std::optional<Bytes>(fixtures().unifiedThree); });
    h.stream().connect();
    h.play(1050);
    const auto frames = h.audio();
    ASSERT_GE(frames.size(), 100u);
    const auto& samples = fixtures().threeSamples;
    for (size_t step = 0; step < 100; ++step) {
        ASSERT_EQ(frames[step].ssrc, 1u);
        ASSERT_EQ(frames[step].channels, 3u);
        ASSERT_EQ(frames[step].sampleRate, 48000u);
        ASSERT_EQ(frames[step].size, kStep * 3 * 2);
        // Step 1 covers samples 1440 to 2879, as a step of three channels holds 1440 values.
        const std::vector<int16_t> expected(samples.begin() + step * kStep * 3,
                                            samples.begin() + (step + 1) * kStep * 3);
        ASSERT_EQ(frames[step].samples, expected) << "step " << step;
    }
}

TEST(BroadcastPlayback, SingleStreamPlaysStereoAudioAndVideo) {
    StreamHarness h(true);
    h.auto_answer_time(testing::kStartMs);
    h.stream().enable_audio_incoming(true);
    // The camera switch alone is enough here: the single stream's video arrives without any
    // add_incoming_video call.
    h.stream().enable_video_incoming(true, false);
    h.auto_answer([](const Request&) { return std::optional<Bytes>(fixtures().unified); });
    h.stream().connect();
    h.play(3000);
    const auto frames = h.audio();
    // Three seconds hold 300 steps and 75 pictures; the lower bounds here and below allow for the
    // delayed start.
    ASSERT_GE(frames.size(), 290u);
    expect_continuous(frames);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.ssrc, 1u);
        ASSERT_EQ(frame.channels, 2u);
        ASSERT_EQ(frame.size, 1920u);
    }
    // A different tone in each channel shows that left and right are neither swapped nor mixed.
    EXPECT_NEAR(frequency_of(channel_of(frames, 0)), 440.0, 3.0);
    EXPECT_NEAR(frequency_of(channel_of(frames, 1)), 1000.0, 3.0);
    const auto video = h.video();
    ASSERT_GE(video.size(), 70u);
    for (size_t i = 0; i < video.size(); ++i) {
        ASSERT_EQ(video[i].ssrc, 1u);
        ASSERT_FALSE(video[i].isScreencast);
        // Picture 25 is the first of the second segment and must be at kT0 + 1000, so a lost or
        // repeated picture at a seam shifts all later timestamps and fails.
        ASSERT_EQ(video[i].width, BroadcastFixtures::kWidth);
        // 25 pictures a second, each at its broadcast time, segment after segment.
        ASSERT_EQ(video[i].timestamp, kT0 + 40 * static_cast<int64_t>(i)) << "picture " << i;
    }
}

TEST(BroadcastPlayback, VideoArrivesOnlyOnceTheEndpointMappingIsKnown) {
    StreamHarness h(false);
    h.stream().enable_audio_incoming(true);
    h.stream().enable_video_incoming(true, false);
    h.stream().add_incoming_video("cam", 500, false);
    h.auto_answer([](const Request& request) -> std::optional<Bytes> {
        // Channel 0 is the audio, whose metadata names the endpoints. A video channel is the
        // endpoint's bit plus one, so "cam" on bit 0 is requested as channel 1.
        if (request.channelId == 0) return fixtures().tone;
        if (request.channelId == 1) return fixtures().camVideo;
        return std::nullopt;
    });
    h.stream().connect();
    h.play(6000);
    // The first three segments were planned before any audio part named the endpoints.
    const auto video = h.video();
    // Video can fill only the last three of the six seconds, at most 75 pictures; 50 leaves slack.
    ASSERT_GE(video.size(), 50u);
    for (size_t i = 0; i < video.size(); ++i) {
        ASSERT_EQ(video[i].ssrc, 500u);
        ASSERT_FALSE(video[i].isScreencast);
        ASSERT_EQ(video[i].timestamp, kT0 + 3000 + 40 * static_cast<int64_t>(i));
    }
    EXPECT_GE(video.front().tick, 3000);
    // Audio played all along.
    expect_continuous(h.audio());
}

TEST(BroadcastPlayback, ScreenShareNeedsItsOwnFlag) {
    StreamHarness h(false);
    h.stream().enable_audio_incoming(true);
    h.stream().enable_video_incoming(true, false);
    h.stream().add_incoming_video("screen", 600, true);
    // Mask 4 is bit 2, where the tone's metadata puts "screen"; the same bit makes it channel 3 in
    // the requests below.
    const Bytes screen = testing::video_part("mp4", 4, {{0, "screen", 0}}, fixtures().camMp4);
    h.auto_answer([&](const Request& request) -> std::optional<Bytes> {
        if (request.channelId == 0) return fixtures().tone;
        if (request.channelId == 3) return screen;
        return std::nullopt;
    });
    h.stream().connect();
    h.play(5000);
    EXPECT_TRUE(h.video().empty());
    EXPECT_GE(h.audio().size(), 490u) << "segments advance without the screen share";
    h.stream().enable_video_incoming(true, true);
    // The share must appear within a second of the switch, without reconnecting.
    h.play(1000);
    const auto video = h.video();
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(video.empty());
    for (const auto& frame : video) {
        EXPECT_EQ(frame.ssrc, 600u);
        EXPECT_TRUE(frame.isScreencast);
    }
}

TEST(BroadcastPlayback, EachSliceGoesToItsOwnEndpoint) {
    StreamHarness h(false);
    h.stream().enable_video_incoming(true, false);
    h.stream().enable_video_incoming(true, true);
    h.stream().add_incoming_video("cam", 500, false);
    h.stream().add_incoming_video("screen", 600, true);
    h.auto_answer([](const Request& request) -> std::optional<Bytes> {
        if (request.channelId == 0) return fixtures().tone;
        if (request.channelId == 1) return fixtures().camThenScreen;
        // An empty part answers the request, where nullopt would leave it outstanding. Screen
        // pictures can therefore come only from the second slice of channel 1.
        return Bytes{};
    });
    h.stream().connect();
    // Video starts with the fourth segment, at about 3000 ms, so this ends before the fifth
    // begins. Playing longer would bring cam pictures again after the screen's and break the order
    // check below.
    h.play(4000);
    EXPECT_EQ(h.stream().snapshot().sharedStates, 2u);
    const auto video = h.video();
    ASSERT_FALSE(video.empty());
    std::set<uint32_t> seen;
    bool screenStarted = false;
    for (const auto& frame : video) {
        seen.insert(frame.ssrc);
        if (frame.ssrc == 600) screenStarted = true;
        EXPECT_FALSE(screenStarted && frame.ssrc == 500) << "a cam picture after the screen's";
        EXPECT_EQ(frame.isScreencast, frame.ssrc == 600);
    }
    EXPECT_EQ(seen, (std::set<uint32_t>{500, 600}));
}

// Adding an endpoint again with another quality flag asks for its video anew, but only for
// segments that are not yet playing and only when the quality differs. The steps depend on each
// other: each check relies on the requests having been emptied before it.
TEST(BroadcastPlayback, QualityUpdateReplacesAVideoBeforeItPlays) {
    StreamHarness h(false);
    h.stream().add_incoming_video("cam", 500, false);
    h.auto_answer([](const Request& request) -> std::optional<Bytes> {
        if (request.channelId == 0) return fixtures().tone;
        return fixtures().camVideo;
    });
    h.stream().connect();
    // Segment four (the first with video) is ready but not playing yet.
    h.play(1500);
    // Stops the automatic answers, so that an update stays outstanding until the test answers it.
    h.auto_answer(nullptr);
    const int64_t fourth = kT0 + 3000;
    ASSERT_EQ(h.stream().snapshot().segmentIds.back(), fourth + 1000);
    // Discards the requests so far; what is taken next was caused by the quality change alone.
    h.take_requests();
    h.stream().add_incoming_video("cam", 500, true);
    // The segment's id is fourth + 1000 and its timestamp is fourth. The last value follows the
    // flag of add_incoming_video: 3 for true, 2 for false.
    const Request update{fourth + 1000, 0, 131072, fourth, true, 1, 3};
    EXPECT_EQ(h.take_requests(), std::vector<Request>{update});
    // Asked for once while it is outstanding.
    h.stream().add_incoming_video("cam", 500, true);
    EXPECT_TRUE(h.take_requests().empty());
    h.answer(update, Status::Success, fixtures().camVideo);
    h.stream().add_incoming_video("cam", 500, true);
    EXPECT_TRUE(h.take_requests().empty()) << "the video now has the channel's quality";
    h.stream().add_incoming_video("cam", 500, false);
    EXPECT_EQ(h.take_requests(),
              (std::vector<Request>{{fourth + 1000, 0, 131072, fourth, true, 1, 2}}));
    // Once the video plays, a late answer finds nothing to replace and no update is asked for.
    h.play(2000);
    h.take_requests();
    h.answer({fourth + 1000, 0, 131072, fourth, true, 1, 2}, Status::Success, fixtures().camVideo);
    h.stream().add_incoming_video("cam", 500, true);
    // Other segments may still be asked for; only the one that is playing must not be.
    for (const auto& request : h.take_requests()) EXPECT_NE(request.segmentId, fourth + 1000);
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto

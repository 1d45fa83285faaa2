#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <wrtc/interfaces/mtproto/video_streaming_part.hpp>

#include "demuxer.hpp"
#include "ffmpeg.hpp"
#include "kit/video/video_frame_buffer.h"
#include "part_fixtures.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using State = VideoStreamingPartState;
using testing::Bytes;
using testing::TempDir;

struct Clip {
    Bytes bytes;
    Bytes rawI420;  // what the ffmpeg command line decodes the clip to, as 8-bit 4:2:0
};

// `frames` pictures at 25 per second (pts 0, 0.04, ...), H.264 without B-frames.
Clip h264_clip(int width, int height, int frames, const std::string& pixelFormat = "yuv420p",
               const std::string& format = "mp4") {
    TempDir dir;
    const auto clip = dir.path("clip." + format);
    testing::run_ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                        std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) +
                        " -c:v libx264 -preset ultrafast -bf 0 -pix_fmt " + pixelFormat + " -f " +
                        format + " " + clip.string());
    testing::run_ffmpeg("-i " + clip.string() + " -f rawvideo -pix_fmt yuv420p " +
                        dir.path("raw.yuv").string());
    return {testing::read_file(clip), testing::read_file(dir.path("raw.yuv"))};
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The picture as 8-bit 4:2:0 planes, tightly packed.
Bytes planes_of(const webrtc::VideoFrame& frame) {
    const auto i420 = frame.video_frame_buffer()->ToI420();
    Bytes out;
    const auto add = [&](const uint8_t* data, int stride, int width, int height) {
        for (int y = 0; y < height; ++y)
            out.insert(out.end(), data + y * stride, data + y * stride + width);
    };
    const int w = i420->width(), h = i420->height();
    add(i420->DataY(), i420->StrideY(), w, h);
    add(i420->DataU(), i420->StrideU(), (w + 1) / 2, (h + 1) / 2);
    add(i420->DataV(), i420->StrideV(), (w + 1) / 2, (h + 1) / 2);
    return out;
}

Bytes raw_picture(const Clip& clip, int width, int height, int index) {
    const size_t size =
        static_cast<size_t>(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
    const auto begin = clip.rawI420.begin() + static_cast<std::ptrdiff_t>(size * index);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(size));
}

TEST(VideoPartHeader, ReadsStringsEventsAndLeavesTheMedia) {
    struct Case {
        std::string container;
        std::vector<testing::PartEvent> events;
    };
    const std::vector<Case> cases = {
        {"mp4", {{0, "endpoint-a", 90, 7}}},
        {"abc", {{0, "abcd", 0, 0}, {12, "", 270, -1}}},
        {std::string(253, 'x'), {{0, std::string(254, 'e'), 180, 1}}},
        {std::string(300, 'c'), {{5, std::string(1000, 'l'), 45, 2}}},
    };
    const Bytes media = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const auto& c : cases) {
        Bytes data = testing::video_part(c.container, 0x55, c.events, media);
        const auto info = State::consume_stream_info(data);
        ASSERT_TRUE(info) << c.container.size();
        EXPECT_EQ(info->container, c.container);
        EXPECT_EQ(info->activeMask, 0x55);
        ASSERT_EQ(info->events.size(), c.events.size());
        for (size_t i = 0; i < c.events.size(); ++i) {
            const State::StreamEvent expected{c.events[i].offset, c.events[i].endpointId,
                                              c.events[i].rotation, c.events[i].extra};
            EXPECT_EQ(info->events[i], expected);
        }
        EXPECT_EQ(data, media);
    }
}

TEST(VideoPartHeader, StringLengthsAndPadding) {
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
        size_t consumed;
    };
    Bytes longForm = {254, 0x2C, 0x01, 0x00};
    longForm.insert(longForm.end(), 300, 'z');
    longForm.push_back(0xAA);
    const std::vector<Case> cases = {
        {{3, 'a', 'b', 'c', 0xAA}, "abc", 4},
        {{4, 'a', 'b', 'c', 'd', 0, 0, 0, 0xAA}, "abcd", 8},
        {{0, 0, 0, 0, 0xAA}, "", 4},
        {longForm, std::string(300, 'z'), 304},
        {{5, 'a', 'b'}, std::nullopt, 0},
        {{254, 1, 0}, std::nullopt, 0},
        {{}, std::nullopt, 0},
        // Padding past the end is skipped without reading.
        {{2, 'h', 'i'}, "hi", 3},
    };
    for (const auto& c : cases) {
        size_t offset = 0;
        EXPECT_EQ(State::read_serialized_string(c.bytes, offset), c.text);
        if (c.text) {
            EXPECT_EQ(offset, c.consumed);
        }
    }
    EXPECT_EQ(State::round_up(301), 304u);
    EXPECT_EQ(State::round_up(304), 304u);
}

TEST(VideoPartHeader, BrokenHeadersGiveNoStreamInfo) {
    const Bytes good = testing::video_part("mp4", 1, {{0, "a", 0}, {10, "b", 0}}, Bytes(20, 1));
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"three bytes", {0x0D, 0x81, 0x2E}});
    Bytes magic = good;
    magic[3] = 0xA2;
    cases.push_back({"wrong magic", magic});
    cases.push_back({"no events", testing::video_part("mp4", 1, {}, Bytes(20, 1))});
    Bytes negative = {0x0D, 0x81, 0x2E, 0xA1, 3, 'm', 'p', '4'};
    testing::put_int32(negative, 1);
    testing::put_int32(negative, -1);
    cases.push_back({"negative count", negative});
    // Everything up to the second event's extra word.
    const size_t header = good.size() - 20;
    for (size_t cut = 4; cut < header; cut += 3) {
        cases.push_back({"cut at " + std::to_string(cut),
                         Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))});
    }
    for (auto& [name, bytes] : cases) {
        Bytes data = bytes;
        EXPECT_FALSE(State::consume_stream_info(data)) << name;
        VideoStreamingPart part(std::move(bytes));
        VideoStreamingSharedState shared;
        EXPECT_FALSE(part.get_active_endpoint_id()) << name;
        EXPECT_FALSE(part.get_frame_at_relative_timestamp(shared, 0.0)) << name;
    }
}

TEST(VideoPartHeader, EventsCutTheMediaIntoSlices) {
    struct Case {
        std::vector<int32_t> offsets;
        size_t size;
        std::vector<State::Slice> expected;
    };
    const std::vector<Case> cases = {
        {{0, 5000}, 8000, {{0, 0, 5000}, {1, 5000, 8000}}},
        {{0}, 10, {{0, 0, 10}}},
        {{-1, 4}, 10, {{1, 4, 10}}},
        {{6, 4}, 10, {{1, 4, 10}}},
        {{0, 0, 5}, 10, {{1, 0, 5}, {2, 5, 10}}},
        {{0, 11}, 10, {}},
        {{10}, 10, {}},
        // Offsets that go back would cut the same bytes again: only slices that follow the
        // earlier ones are taken.
        {{0, 5, 0, 5, 0, 5}, 10, {{0, 0, 5}, {5, 5, 10}}},
        {{0, 5, 3, 8}, 10, {{0, 0, 5}, {3, 8, 10}}},
        {{4, 8, 0, 4}, 10, {{0, 4, 8}}},
    };
    for (const auto& c : cases) {
        std::vector<State::StreamEvent> events;
        for (const int32_t offset : c.offsets) events.push_back({offset, "e", 0, 0});
        EXPECT_EQ(State::slices(events, c.size), c.expected);
    }
}

// Every event can open a demuxer over a copy of its slice: the number of events and the bytes
// the slices cover stay within what one part of the service holds.
TEST(VideoPartHeader, EventsAreBoundedAndSlicesCoverTheMediaOnce) {
    constexpr int32_t kMaxEvents = 64;
    constexpr int32_t kMedia = 4096;
    for (const int32_t count : {kMaxEvents, kMaxEvents + 1, 4096}) {
        std::vector<testing::PartEvent> events;
        for (int32_t i = 0; i < count; ++i) events.push_back({i % 2 == 0 ? 0 : kMedia / 2, "e", 0});
        Bytes data = testing::video_part("mp4", 1, events, Bytes(kMedia, 7));
        testing::LogCapture log(webrtc::LS_WARNING);
        const auto info = State::consume_stream_info(data);
        if (count > kMaxEvents) {
            EXPECT_FALSE(info) << count;
            EXPECT_TRUE(
                log.contains("Refused a broadcast part with " + std::to_string(count) + " events"))
                << count;
            continue;
        }
        ASSERT_TRUE(info) << count;
        ASSERT_EQ(info->events.size(), static_cast<size_t>(count));
        size_t covered = 0;
        for (const auto& slice : State::slices(info->events, data.size())) {
            covered += slice.end - slice.begin;
        }
        EXPECT_LE(covered, data.size()) << count;
    }
}

TEST(VideoStreamingPart, PicksTheFrameDueAtEachTime) {
    const Clip clip = h264_clip(64, 48, 3);
    VideoStreamingPart part(testing::video_part("mp4", 1, {{0, "cam", 0}}, clip.bytes));
    VideoStreamingSharedState shared;
    ASSERT_EQ(part.get_active_endpoint_id(), "cam");
    struct Step {
        double t;
        double pts;
        int index;
    };
    for (const Step step : {Step{0.0, 0.0, 0}, Step{0.039, 0.0, 0}, Step{0.05, 0.04, 1},
                            Step{0.05, 0.04, 1}, Step{0.08, 0.08, 2}, Step{1.0, 0.08, 2}}) {
        const auto frame = part.get_frame_at_relative_timestamp(shared, step.t);
        ASSERT_TRUE(frame) << step.t;
        EXPECT_NEAR(frame->pts, step.pts, 1e-6) << step.t;
        EXPECT_EQ(frame->index, step.index) << step.t;
        EXPECT_EQ(frame->endpointId, "cam");
        EXPECT_EQ(planes_of(frame->frame), raw_picture(clip, 64, 48, step.index)) << step.t;
    }
    // The last picture stays on screen once the slice is used up.
    EXPECT_FALSE(part.get_active_endpoint_id());
    const auto last = part.get_frame_at_relative_timestamp(shared, 5.0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 2);
}

TEST(VideoStreamingPart, SlicesPlayInTurnWithTheirRotation) {
    const Clip first = h264_clip(64, 48, 5);
    const Clip second = h264_clip(32, 32, 4);
    const int32_t split = static_cast<int32_t>(first.bytes.size());
    VideoStreamingPart part(testing::video_part("mp4", 3, {{0, "cam", 90}, {split, "screen", 45}},
                                                concat(first.bytes, second.bytes)));
    std::map<std::string, VideoStreamingSharedState> shared;
    std::vector<std::pair<std::string, int>> seen;
    for (int ms = 0; ms <= 1000; ms += 8) {
        const auto endpoint = part.get_active_endpoint_id();
        if (!endpoint) break;
        const auto frame = part.get_frame_at_relative_timestamp(shared[*endpoint], ms / 1000.0);
        ASSERT_TRUE(frame);
        if (seen.empty() || seen.back() != std::pair{frame->endpointId, frame->index}) {
            seen.emplace_back(frame->endpointId, frame->index);
            const bool cam = frame->endpointId == "cam";
            EXPECT_EQ(frame->frame.rotation(),
                      cam ? webrtc::kVideoRotation_90 : webrtc::kVideoRotation_0);
            EXPECT_EQ(frame->frame.width(), cam ? 64 : 32);
            EXPECT_EQ(planes_of(frame->frame), raw_picture(cam ? first : second, cam ? 64 : 32,
                                                           cam ? 48 : 32, frame->index));
        }
    }
    // Each slice's times start at 0: the second one takes over at the time reached, so the first
    // slice's last picture (due at 0.16 s) gives way to the second's picture due then.
    const std::vector<std::pair<std::string, int>> expected = {
        {"cam", 0}, {"cam", 1}, {"cam", 2}, {"cam", 3}, {"screen", 3}};
    EXPECT_EQ(seen, expected);
}

TEST(VideoStreamingPart, SlicesOfSeveralEndpointsKeepTheirOwnDecoders) {
    const Clip cam = h264_clip(64, 48, 5);
    const Clip screen = h264_clip(32, 32, 4);
    std::map<std::string, VideoStreamingSharedState> shared;
    const auto stateFor = [&](const std::string& endpoint) -> VideoStreamingSharedState& {
        return shared[endpoint];
    };
    const auto play = [&](VideoStreamingPart& part) {
        for (int ms = 0; ms <= 1000 && part.get_active_endpoint_id(); ms += 8) {
            part.get_frame_at_relative_timestamp(stateFor, ms / 1000.0);
        }
    };
    VideoStreamingPart camOnly(testing::video_part("mp4", 1, {{0, "cam", 0}}, cam.bytes));
    play(camOnly);
    const auto* camDecoder = shared["cam"].get_decoder_state();
    ASSERT_NE(camDecoder, nullptr);
    // The screen slice starts within a call made while "cam" was active: it still decodes with
    // its own state, and the camera's decoder stays as it was.
    const int32_t split = static_cast<int32_t>(cam.bytes.size());
    VideoStreamingPart both(testing::video_part("mp4", 3, {{0, "cam", 0}, {split, "screen", 0}},
                                                concat(cam.bytes, screen.bytes)));
    play(both);
    EXPECT_EQ(shared["cam"].get_decoder_state(), camDecoder);
    EXPECT_NE(shared["screen"].get_decoder_state(), nullptr);
}

TEST(VideoStreamingPart, EndpointDecoderIsReusedUntilTheParametersChange) {
    const Clip clip = h264_clip(64, 48, 2);
    const Clip larger = h264_clip(96, 64, 2);
    VideoStreamingSharedState shared;
    const auto play = [&](const Clip& c) {
        VideoStreamingPart part(testing::video_part("mp4", 1, {{0, "cam", 0}}, c.bytes));
        int pictures = 0;
        for (double t = 0; t < 0.2 && part.get_active_endpoint_id(); t += 0.008) {
            const auto frame = part.get_frame_at_relative_timestamp(shared, t);
            if (frame && frame->index + 1 > pictures) pictures = frame->index + 1;
        }
        return pictures;
    };
    EXPECT_EQ(play(clip), 2);
    const auto* decoder = shared.get_decoder_state();
    ASSERT_NE(decoder, nullptr);
    const AVCodecContext* context = decoder->get_context();
    EXPECT_EQ(play(clip), 2);
    EXPECT_EQ(shared.get_decoder_state(), decoder);
    EXPECT_EQ(shared.get_decoder_state()->get_context(), context);
    EXPECT_EQ(play(larger), 2);
    EXPECT_NE(shared.get_decoder_state(), decoder);
}

TEST(VideoStreamingPart, PicturesThatAreNotEightBitFourTwoZeroAreConverted) {
    for (const std::string format : {"yuv444p", "yuv422p", "yuv420p10le"}) {
        const Clip clip = h264_clip(48, 32, 2, format);
        VideoStreamingPart part(testing::video_part("mp4", 1, {{0, "cam", 0}}, clip.bytes));
        VideoStreamingSharedState shared;
        const auto frame = part.get_frame_at_relative_timestamp(shared, 0.0);
        ASSERT_TRUE(frame) << format;
        EXPECT_EQ(frame->frame.width(), 48);
        EXPECT_EQ(frame->frame.height(), 32);
        // Same picture as the command line's conversion: luma within rounding; each chroma
        // plane's mean within rounding (the two downsampling filters differ at sharp edges).
        const Bytes ours = planes_of(frame->frame);
        const Bytes theirs = raw_picture(clip, 48, 32, 0);
        ASSERT_EQ(ours.size(), theirs.size());
        const size_t luma = 48 * 32;
        const size_t chroma = 24 * 16;
        int worstLuma = 0;
        for (size_t i = 0; i < luma; ++i)
            worstLuma = std::max(worstLuma, std::abs(ours[i] - theirs[i]));
        EXPECT_LE(worstLuma, 1) << format;
        for (const size_t plane : {luma, luma + chroma}) {
            double ourSum = 0, theirSum = 0;
            for (size_t i = plane; i < plane + chroma; ++i) {
                ourSum += ours[i];
                theirSum += theirs[i];
            }
            EXPECT_NEAR(ourSum / chroma, theirSum / chroma, 1.5) << format << " plane at " << plane;
        }
    }
}

TEST(VideoStreamingPart, BrokenSlicesAreSkipped) {
    const Clip clip = h264_clip(32, 32, 2);
    Bytes garbage(3000);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 97 + 13);
    const int32_t split = static_cast<int32_t>(garbage.size());
    VideoStreamingPart part(testing::video_part("mp4", 3, {{0, "bad", 0}, {split, "good", 0}},
                                                concat(garbage, clip.bytes)));
    std::map<std::string, VideoStreamingSharedState> shared;
    std::optional<media::VideoStreamingPartFrame> frame;
    for (int i = 0; i < 10 && !frame && part.get_active_endpoint_id(); ++i) {
        frame = part.get_frame_at_relative_timestamp(shared[*part.get_active_endpoint_id()], 0.0);
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->endpointId, "good");

    for (const std::string container : {"no-such-format", "ogg"}) {
        VideoStreamingPart unknown(testing::video_part(container, 1, {{0, "cam", 0}}, clip.bytes));
        VideoStreamingSharedState state;
        EXPECT_FALSE(unknown.get_frame_at_relative_timestamp(state, 0.0)) << container;
        EXPECT_FALSE(unknown.get_active_endpoint_id()) << container;
    }
    VideoStreamingPart empty(Bytes{});
    VideoStreamingSharedState state;
    EXPECT_FALSE(empty.get_active_endpoint_id());
    EXPECT_FALSE(empty.get_frame_at_relative_timestamp(state, 0.0));
    AudioStreamingPartPersistentDecoder decoder;
    EXPECT_TRUE(empty.get_audio10ms_per_channel(decoder).empty());
}

TEST(VideoStreamingPart, AudioModeGivesTheSingleStreamAudio) {
    TempDir dir;
    testing::run_ffmpeg(
        "-f lavfi -i testsrc=size=32x32:rate=25:duration=0.5 -f lavfi -i "
        "'aevalsrc=exprs=0.5*sin(2*PI*440*t)|0:s=48000:d=0.5' -c:v libx264 -preset ultrafast "
        "-c:a libopus -f matroska " +
        dir.path("av.mkv").string());
    const Bytes media = testing::read_file(dir.path("av.mkv"));
    const int32_t half = static_cast<int32_t>(media.size());
    // The same stream twice: its audio plays once per slice, one after the other.
    const Bytes bytes = testing::video_part(
        "matroska", 1, {{0, "unified", 0}, {half, "unified", 0}}, concat(media, media));

    VideoStreamingPart audio{Bytes(bytes), webrtc::MediaType::AUDIO};
    EXPECT_FALSE(audio.get_active_endpoint_id());
    AudioStreamingPartPersistentDecoder decoder;
    int steps = 0;
    for (auto chunks = audio.get_audio10ms_per_channel(decoder); !chunks.empty() && steps < 200;
         chunks = audio.get_audio10ms_per_channel(decoder)) {
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].ssrc, 1u);
        EXPECT_EQ(chunks[1].ssrc, 2u);
        ++steps;
    }
    EXPECT_GE(steps, 98);
    EXPECT_LE(steps, 102);

    VideoStreamingPart video{Bytes(bytes)};
    VideoStreamingSharedState state;
    EXPECT_EQ(video.get_active_endpoint_id(), "unified");
    EXPECT_TRUE(video.get_frame_at_relative_timestamp(state, 0.1));
}

// Pictures larger than a broadcast shows are refused from the container's headers, with a
// warning, before any is decoded; the audio beside them in a single-stream part still plays.
TEST(VideoStreamingPart, PicturesLargerThanABroadcastShowsAreRefusedBeforeDecoding) {
    TempDir dir;
    testing::run_ffmpeg(
        "-f lavfi -i color=c=gray:size=3856x2160:rate=25:duration=0.2 -f lavfi -i "
        "'aevalsrc=exprs=0.5*sin(2*PI*440*t):s=48000:d=0.2' -c:v libx264 -preset ultrafast "
        "-c:a libopus -f matroska " +
        dir.path("wide.mkv").string());
    testing::run_ffmpeg(
        "-f lavfi -i color=c=gray:size=2160x3840:rate=25 -frames:v 1 -c:v libx264 -preset "
        "ultrafast -f mp4 " +
        dir.path("tall.mp4").string());
    const Bytes wide = testing::video_part("matroska", 1, {{0, "cam", 0}},
                                           testing::read_file(dir.path("wide.mkv")));

    testing::LogCapture warnings(webrtc::LS_WARNING);
    VideoStreamingPart refused{Bytes(wide)};
    EXPECT_TRUE(warnings.contains(
        "Refused a broadcast video part of 3856x2160 pictures: a broadcast shows at most "
        "3840x2160"));
    VideoStreamingSharedState state;
    EXPECT_FALSE(refused.get_frame_at_relative_timestamp(state, 0.0));
    EXPECT_EQ(state.get_decoder_state(), nullptr);
    EXPECT_FALSE(refused.get_active_endpoint_id());

    VideoStreamingPart audio{Bytes(wide), webrtc::MediaType::AUDIO};
    AudioStreamingPartPersistentDecoder decoder;
    int steps = 0;
    while (steps < 100 && !audio.get_audio10ms_per_channel(decoder).empty()) ++steps;
    EXPECT_GE(steps, 18);
    EXPECT_LE(steps, 22);

    // The largest size shown, turned upright.
    VideoStreamingPart tall(
        testing::video_part("mp4", 1, {{0, "cam", 0}}, testing::read_file(dir.path("tall.mp4"))));
    const auto frame = tall.get_frame_at_relative_timestamp(state, 0.0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame.width(), 2160);
    EXPECT_EQ(frame->frame.height(), 3840);
}

using PictureSize = VideoStreamingDecoderState::PictureSize;

// H.264 MP4s of 25 pictures of 64x48: the first alone, then one per size of `sizes` whose
// stream goes on after them with a new sequence header and two pictures of that size (the
// MP4's headers still tell 64x48).
std::vector<Bytes> clips_growing_to(const std::vector<PictureSize>& sizes) {
    TempDir dir;
    const std::string encode = " -c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -f h264 ";
    std::string inputs = "-f lavfi -i testsrc=size=64x48:rate=25:duration=1";
    std::string outputs = " -map 0" + encode + dir.path("0.h264").string();
    for (size_t i = 1; i <= sizes.size(); ++i) {
        inputs += " -f lavfi -i color=c=gray:rate=25:duration=0.08:size=" +
                  std::to_string(sizes[i - 1].width) + "x" + std::to_string(sizes[i - 1].height);
        outputs +=
            " -map " + std::to_string(i) + encode + dir.path(std::to_string(i) + ".h264").string();
    }
    testing::run_ffmpeg(inputs + outputs);
    const Bytes small = testing::read_file(dir.path("0.h264"));
    inputs.clear();
    outputs.clear();
    for (size_t i = 0; i <= sizes.size(); ++i) {
        const std::string name = std::to_string(i);
        if (i > 0) {
            testing::write_file(dir.path(name + ".h264"),
                                concat(small, testing::read_file(dir.path(name + ".h264"))));
        }
        inputs += " -r 25 -i " + dir.path(name + ".h264").string();
        outputs += " -map " + name + " -c copy -f mp4 " + dir.path(name + ".mp4").string();
    }
    testing::run_ffmpeg(inputs + outputs);
    std::vector<Bytes> clips;
    for (size_t i = 0; i <= sizes.size(); ++i) {
        clips.push_back(testing::read_file(dir.path(std::to_string(i) + ".mp4")));
    }
    return clips;
}

// Pictures a stream changes to within a slice, past headers (and probing) that saw a size that
// fits, are refused as the headers' would be: the decoder gets no buffer for them, the slice
// ends with the warning after the pictures that fit, and the endpoint's next slice plays.
TEST(VideoStreamingPart, PicturesThatGrowLargerThanABroadcastShowsAreRefused) {
    // Too long, and too wide for a picture standing upright, with no more pixels than the
    // largest picture shown; and of more pixels than a decoder may allocate.
    const std::vector<PictureSize> sizes = {{7680, 1080}, {2176, 3840}, {4096, 2304}};
    const std::vector<Bytes> clips = clips_growing_to(sizes);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const PictureSize large = sizes[i];
        const Bytes& clip = clips[i + 1];
        const std::string size = std::to_string(large.width) + "x" + std::to_string(large.height);
        SCOPED_TRACE(size);

        // The decoder itself makes none of the large pictures.
        {
            AVIOContextImpl io{Bytes(clip)};
            const FormatContextPtr format = open_demuxer(io, "mp4");
            ASSERT_TRUE(format);
            const AVStream* stream = format->streams[0];
            ASSERT_EQ(stream->codecpar->width, 64);
            auto decoder = VideoStreamingDecoderState::create(stream->codecpar, stream->time_base);
            ASSERT_TRUE(decoder);
            media::VideoStreamingAVFrame picture;
            std::vector<PictureSize> decoded;
            while (true) {
                media::DecodableFrame packet;
                if (av_read_frame(format.get(), packet.packet.get()) < 0) break;
                decoder->send_frame(&packet);
                while (decoder->receive_frame(picture) == 0) {
                    decoded.push_back({picture.get()->width, picture.get()->height});
                }
            }
            EXPECT_EQ(decoded, std::vector<PictureSize>(25, PictureSize{64, 48}));
            EXPECT_EQ(decoder->get_refused_picture(), large);
        }

        testing::LogCapture warnings(webrtc::LS_WARNING);
        VideoStreamingPart part(testing::video_part("mp4", 1, {{0, "cam", 0}}, clip));
        EXPECT_FALSE(warnings.contains("Refused")) << "the headers tell pictures that fit";
        VideoStreamingSharedState state;
        std::vector<int> shown;
        for (int ms = 0; ms <= 1000 && part.get_active_endpoint_id(); ms += 8) {
            const auto frame = part.get_frame_at_relative_timestamp(state, ms / 1000.0);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->frame.width(), 64);
            EXPECT_EQ(frame->frame.height(), 48);
            if (shown.empty() || shown.back() != frame->index) shown.push_back(frame->index);
        }
        EXPECT_EQ(shown.size(), 25u);
        EXPECT_TRUE(warnings.contains("Refused a broadcast video part of " + size +
                                      " pictures: a broadcast shows at most 3840x2160"));
        EXPECT_FALSE(part.get_active_endpoint_id());

        VideoStreamingPart following(testing::video_part("mp4", 1, {{0, "cam", 0}}, clips[0]));
        int pictures = 0;
        for (int ms = 0; ms <= 1000 && following.get_active_endpoint_id(); ms += 8) {
            const auto frame = following.get_frame_at_relative_timestamp(state, ms / 1000.0);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->frame.width(), 64);
            pictures = frame->index + 1;
        }
        EXPECT_EQ(pictures, 25);
    }
}

TEST(VideoStreamingPart, SlicesCannotMakeTheDemuxerOpenOtherFiles) {
    TempDir dir;
    const Clip clip = h264_clip(32, 32, 2, "yuv420p", "mpegts");
    testing::write_file(dir.path("clip.ts"), clip.bytes);
    const std::string ts = dir.path("clip.ts").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hls", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:" + ts + "\n#EXTINF:1.0,\n" +
                    ts + "\n#EXT-X-ENDLIST\n"},
        {"concat", "ffconcat version 1.0\nfile 'file:" + ts + "'\n"},
    };
    for (const auto& [container, text] : cases) {
        VideoStreamingPart part(
            testing::video_part(container, 1, {{0, "cam", 0}}, Bytes(text.begin(), text.end())));
        VideoStreamingSharedState state;
        EXPECT_FALSE(part.get_frame_at_relative_timestamp(state, 0.0)) << container;
    }
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto

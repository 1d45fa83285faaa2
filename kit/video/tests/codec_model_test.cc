/*
 * Checks the codec description types and rate logic with fixed inputs, with no real encoder
 * involved. The first tests cover H.264 profile parsing, SDP format comparison and scalability
 * patterns, mostly through tables whose failure messages name the case. ThreeStreams then supplies
 * a valid three-stream configuration that the allocator and simulcast tests use as it is or change
 * in one place. The last test covers the size rules of an encoded image.
 */
#include <gtest/gtest.h>

#include "kit/base/environment.h"
#include "kit/video/encoded_image.h"
#include "kit/video/h264_profile_level_id.h"
#include "kit/video/scalable_video_controller.h"
#include "kit/video/sdp_video_format.h"
#include "kit/video/simulcast_rate_allocator.h"
#include "kit/video/simulcast_utility.h"

namespace webrtc {

namespace {

// The last two hex digits carry the level times ten: 1f is 31, so level 3.1, and 34 is 52, so
// level 5.2. Several spellings lead to one profile, as 42e0, 4d80 and 58c0 all mean constrained
// baseline. Level 1b shares its digits 0b with level 1.1 and is told apart by a bit in the middle
// byte.
TEST(H264ProfileLevelIdTest, ParseTable) {
    using P = H264Profile;
    using L = H264Level;
    struct Case {
        const char* text;
        std::optional<H264ProfileLevelId> expected;
    };
    const Case cases[] = {
        {"42e01f", H264ProfileLevelId{P::kProfileConstrainedBaseline, L::kLevel3_1}},
        {"42001f", H264ProfileLevelId{P::kProfileBaseline, L::kLevel3_1}},
        {"4d001f", H264ProfileLevelId{P::kProfileMain, L::kLevel3_1}},
        {"4d801f", H264ProfileLevelId{P::kProfileConstrainedBaseline, L::kLevel3_1}},
        {"58c01f", H264ProfileLevelId{P::kProfileConstrainedBaseline, L::kLevel3_1}},
        {"58801f", H264ProfileLevelId{P::kProfileBaseline, L::kLevel3_1}},
        {"640c34", H264ProfileLevelId{P::kProfileConstrainedHigh, L::kLevel5_2}},
        {"640028", H264ProfileLevelId{P::kProfileHigh, L::kLevel4}},
        {"f4000a", H264ProfileLevelId{P::kProfilePredictiveHigh444, L::kLevel1}},
        {"42f00b", H264ProfileLevelId{P::kProfileConstrainedBaseline, L::kLevel1_b}},
        {"42100b", H264ProfileLevelId{P::kProfileBaseline, L::kLevel1_b}},
        {"42e0ff", std::nullopt},  // no such level
        {"640d1f", std::nullopt},  // iop bits of no profile
        {"42e01", std::nullopt},   // too short
        {"42e01g", std::nullopt},  // not hex
        {"ffe01f", std::nullopt},  // unknown profile_idc
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseH264ProfileLevelId(c.text), c.expected) << c.text;
    }
    // Without a profile-level-id parameter the parser falls back to constrained baseline at level
    // 3.1 instead of failing.
    EXPECT_EQ(ParseSdpForH264ProfileLevelId({}),
              (H264ProfileLevelId{P::kProfileConstrainedBaseline, L::kLevel3_1}));
}

// Uses only the spelling that the writer itself picks for each profile. A text such as 4d801f
// would parse but come back as 42e01f, since the parsed value does not keep the original digits.
TEST(H264ProfileLevelIdTest, ToStringRoundTrips) {
    for (const char* text :
         {"42e01f", "42001f", "4d0029", "640c1f", "640032", "f4000a", "42f00b", "4d100b"}) {
        const auto parsed = ParseH264ProfileLevelId(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(H264ProfileLevelIdToString(*parsed), std::string(text));
    }
    // Level 1b has no spelling for the high profile, so the result is empty.
    EXPECT_FALSE(H264ProfileLevelIdToString({H264Profile::kProfileHigh, H264Level::kLevel1_b}));
}

// The profile and level end up in the parameters as text, together with the packetization mode.
// The last argument decides whether the scalability modes are listed.
TEST(SdpVideoFormatTest, CreateH264Format) {
    const SdpVideoFormat format =
        CreateH264Format(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1, "1", true);
    EXPECT_EQ(format.name, "H264");
    EXPECT_EQ(format.parameters, (CodecParameterMap{{"level-asymmetry-allowed", "1"},
                                                    {"packetization-mode", "1"},
                                                    {"profile-level-id", "42e01f"}}));
    EXPECT_EQ(format.scalability_modes,
              (std::vector<ScalabilityMode>{ScalabilityMode::kL1T1, ScalabilityMode::kL1T2,
                                            ScalabilityMode::kL1T3}));
    EXPECT_TRUE(CreateH264Format(H264Profile::kProfileBaseline, H264Level::kLevel3_1, "0", false)
                    .scalability_modes.empty());
}

// Covers defaults on either side, parameters that must not matter, such as level-idx for AV1, and
// a profile that does not parse. A bare H264 format equals one with 42e01f and packetization mode
// 0, because those are the defaults.
TEST(SdpVideoFormatTest, IsSameCodecTable) {
    struct Case {
        SdpVideoFormat a;
        SdpVideoFormat b;
        bool same;
    };
    const Case cases[] = {
        {SdpVideoFormat("VP8"), SdpVideoFormat("vp8"), true},
        {SdpVideoFormat("VP8"), SdpVideoFormat("VP9"), false},
        {SdpVideoFormat("VP9"), SdpVideoFormat("VP9", {{"profile-id", "0"}}), true},
        {SdpVideoFormat("VP9", {{"profile-id", "2"}}), SdpVideoFormat("VP9"), false},
        {SdpVideoFormat("AV1", {{"profile", "1"}}), SdpVideoFormat("AV1"), false},
        {SdpVideoFormat("AV1", {{"level-idx", "5"}}), SdpVideoFormat("AV1"), true},
        // H.264: the level does not matter, the profile and packetization mode do.
        {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
         SdpVideoFormat("H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}),
         true},
        {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
         SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}), false},
        {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "0"}}),
         SdpVideoFormat("H264"), true},
        {SdpVideoFormat("H264", {{"profile-level-id", "42001f"}}),
         SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}), false},
        {SdpVideoFormat("H264", {{"profile-level-id", "640c1f"}}),
         SdpVideoFormat("H264", {{"profile-level-id", "zzzzzz"}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.IsSameCodec(c.b), c.same) << c.a.ToString() << " vs " << c.b.ToString();
        // The comparison has to be symmetric, so a default is also tried on the opposite side.
        EXPECT_EQ(c.b.IsSameCodec(c.a), c.same);
    }
}

// Each list covers more than one period of its pattern. L1T3 repeats every four frames as 0, 2, 1,
// 2, so its nine entries hold two full periods and the start of a third.
TEST(ScalableVideoControllerTest, TemporalPatterns) {
    struct Case {
        ScalabilityMode mode;
        std::vector<int> temporal_ids;
    };
    const Case cases[] = {
        {ScalabilityMode::kL1T1, {0, 0, 0, 0, 0}},
        {ScalabilityMode::kL1T2, {0, 1, 0, 1, 0, 1}},
        {ScalabilityMode::kL1T3, {0, 2, 1, 2, 0, 2, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        auto controller = CreateScalabilityStructure(c.mode);
        ASSERT_TRUE(controller);
        const FrameDependencyStructure structure = controller->DependencyStructure();
        EXPECT_EQ(structure.num_decode_targets, ScalabilityModeToNumTemporalLayers(c.mode));
        for (size_t i = 0; i < c.temporal_ids.size(); ++i) {
            const auto configs = controller->NextFrameConfig(false);
            ASSERT_EQ(configs.size(), 1u);
            EXPECT_EQ(configs[0].TemporalId(), c.temporal_ids[i]) << i;
            // The first frame is a key frame even though no restart was asked for.
            EXPECT_EQ(configs[0].IsKeyframe(), i == 0);
            const GenericFrameInfo info = controller->OnEncodeDone(configs[0]);
            EXPECT_EQ(info.temporal_id, c.temporal_ids[i]);
            EXPECT_EQ(info.decode_target_indications.size(),
                      static_cast<size_t>(structure.num_decode_targets));
            ASSERT_EQ(info.part_of_chain.size(), 1u);
            // The single chain runs through the base layer only, so frames of higher temporal
            // layers are not part of it.
            EXPECT_EQ(info.part_of_chain[0], c.temporal_ids[i] == 0);
            // No frame is needed by a decode target below its own temporal layer.
            for (int dt = 0; dt < c.temporal_ids[i]; ++dt) {
                EXPECT_EQ(info.decode_target_indications[dt], DecodeTargetIndication::kNotPresent);
            }
        }
        // A restart begins again with a key frame in the base layer.
        const auto restart = controller->NextFrameConfig(true);
        ASSERT_EQ(restart.size(), 1u);
        EXPECT_TRUE(restart[0].IsKeyframe());
        EXPECT_EQ(restart[0].TemporalId(), 0);
        // The pattern position must reset as well. The nine L1T3 frames end on a 0, so without a
        // restart the next two would be 2 and 1; after one they are 0 and 2.
        if (c.temporal_ids.size() > 1) {
            EXPECT_EQ(controller->NextFrameConfig(false)[0].TemporalId(), c.temporal_ids[1]);
        }
    }
}

TEST(ScalabilityModeTest, Names) {
    EXPECT_EQ(ScalabilityModeToString(ScalabilityMode::kL1T3), "L1T3");
    EXPECT_EQ(ScalabilityModeFromString("L1T2"), ScalabilityMode::kL1T2);
    // A mode name outside the supported set gives an empty result.
    EXPECT_FALSE(ScalabilityModeFromString("L3T3"));
}

// Streams of 320x180, 640x360 and 1280x720, with bitrates in kbps. The codec maximum of 4000 lies
// above the 3150 that the streams can take together (150 + 500 + 2500), so the limits of the
// streams decide the expected values.
VideoCodec ThreeStreams() {
    VideoCodec codec;
    codec.codecType = kVideoCodecH264;
    codec.width = 1280;
    codec.height = 720;
    codec.maxBitrate = 4000;
    codec.numberOfSimulcastStreams = 3;
    const int widths[] = {320, 640, 1280};
    const unsigned mins[] = {30, 150, 600};
    const unsigned targets[] = {150, 500, 1500};
    const unsigned maxes[] = {200, 700, 2500};
    for (int i = 0; i < 3; ++i) {
        SimulcastStream& s = codec.simulcastStream[i];
        s.width = widths[i];
        // Keeps each stream at 16:9 like the codec's 1280x720, which the validity check requires.
        s.height = widths[i] * 9 / 16;
        s.minBitrate = mins[i];
        s.targetBitrate = targets[i];
        s.maxBitrate = maxes[i];
        s.numberOfTemporalLayers = 1;
    }
    return codec;
}

// The lower two streams stop at their targets and the top one at its maximum. With 1300000 bps,
// 150000 and 500000 go to the lower streams, and the 650000 left over covers the top stream's
// minimum of 600000. With 1000000 only 350000 is left, so the top stream stays off and that rest
// goes unused.
TEST(SimulcastRateAllocatorTest, FillsStreamsLowestFirst) {
    struct Case {
        uint32_t total_bps;
        uint32_t expected[3];
    };
    const Case cases[] = {
        {0, {0, 0, 0}},
        {10000, {10000, 0, 0}},                // below every minimum: the lowest still gets it
        {200000, {150000, 0, 0}},              // the second stream's minimum does not fit
        {400000, {150000, 250000, 0}},         // the middle stream takes what is left
        {1000000, {150000, 500000, 0}},        // the top stream's 600 kbps minimum does not fit
        {1300000, {150000, 500000, 650000}},   // top stream starts
        {9000000, {150000, 500000, 2500000}},  // capped by the top stream's maximum
    };
    const Environment env = CreateEnvironment();
    for (const Case& c : cases) {
        SimulcastRateAllocator allocator(env, ThreeStreams());
        const auto allocation =
            allocator.Allocate(VideoBitrateAllocationParameters(c.total_bps, 30));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(allocation.GetSpatialLayerSum(i), c.expected[i])
                << c.total_bps << " stream " << i;
        }
    }
}

// The walk skips the inactive stream, so the middle one becomes the lowest that sends. It takes
// its target of 500000 out of 700000.
TEST(SimulcastRateAllocatorTest, InactiveStreamsGetNothing) {
    VideoCodec codec = ThreeStreams();
    codec.simulcastStream[0].active = false;
    const Environment env = CreateEnvironment();
    SimulcastRateAllocator allocator(env, codec);
    const auto allocation = allocator.Allocate(VideoBitrateAllocationParameters(700000, 30));
    EXPECT_EQ(allocation.GetSpatialLayerSum(0), 0u);
    EXPECT_EQ(allocation.GetSpatialLayerSum(1), 500000u);
    EXPECT_EQ(allocation.GetSpatialLayerSum(2), 0u);  // 200 kbps left is below its minimum
}

// No simulcast streams are set here, so the layer count comes from the H.264 settings. The
// cumulative shares 0.4, 0.6 and 1.0 of 1000000 give 400000, then 600000 - 400000 = 200000, then
// 1000000 - 600000 = 400000.
TEST(SimulcastRateAllocatorTest, SingleStreamSplitsOverTemporalLayers) {
    VideoCodec codec;
    codec.codecType = kVideoCodecH264;
    codec.width = 640;
    codec.height = 360;
    codec.H264()->numberOfTemporalLayers = 3;
    const Environment env = CreateEnvironment();
    SimulcastRateAllocator allocator(env, codec);
    const auto allocation = allocator.Allocate(VideoBitrateAllocationParameters(1000000, 30));
    EXPECT_EQ(allocation.GetBitrate(0, 0), 400000u);
    EXPECT_EQ(allocation.GetBitrate(0, 1), 200000u);
    EXPECT_EQ(allocation.GetBitrate(0, 2), 400000u);
    EXPECT_EQ(allocation.GetSpatialLayerSum(0), 1000000u);
    EXPECT_EQ(allocation.get_sum_bps(), 1000000u);
    // The codec's maximum caps the total.
    codec.maxBitrate = 300;
    // A new allocator is needed because the first one holds its own copy of the settings, without
    // the maximum. 300 kbps then limits the total to 300000 bps.
    SimulcastRateAllocator capped(env, codec);
    EXPECT_EQ(capped.Allocate(VideoBitrateAllocationParameters(1000000, 30)).get_sum_bps(),
              300000u);
}

// Starts from a valid configuration and breaks one rule at a time, so each refusal comes from a
// single check.
TEST(SimulcastUtilityTest, ValidSimulcastParametersTable) {
    EXPECT_EQ(SimulcastUtility::NumberOfSimulcastStreams(VideoCodec()), 1);
    EXPECT_EQ(SimulcastUtility::NumberOfSimulcastStreams(ThreeStreams()), 3);
    EXPECT_TRUE(SimulcastUtility::ValidSimulcastParameters(ThreeStreams(), 3));

    VideoCodec wrong_top = ThreeStreams();
    // The top stream is still 1280 wide and no longer matches the codec's size.
    wrong_top.width = 1920;
    EXPECT_FALSE(SimulcastUtility::ValidSimulcastParameters(wrong_top, 3));

    VideoCodec wrong_aspect = ThreeStreams();
    // 320x240 is 4:3: 320 * 720 is 230400, but 240 * 1280 is 307200.
    wrong_aspect.simulcastStream[0].height = 240;
    EXPECT_FALSE(SimulcastUtility::ValidSimulcastParameters(wrong_aspect, 3));

    VideoCodec descending = ThreeStreams();
    // The sizes become 640, 320, 1280. The aspect ratio and the top size still hold, so only the
    // order is wrong.
    std::swap(descending.simulcastStream[0], descending.simulcastStream[1]);
    EXPECT_FALSE(SimulcastUtility::ValidSimulcastParameters(descending, 3));

    VideoCodec layers = ThreeStreams();
    // The middle stream now has two temporal layers while the lowest has one.
    layers.simulcastStream[1].numberOfTemporalLayers = 2;
    EXPECT_FALSE(SimulcastUtility::ValidSimulcastParameters(layers, 3));
}

// The size can be set below the buffer's size but not above it.
TEST(EncodedImageTest, SizeNeverExceedsTheBuffer) {
    EncodedImage image;
    image.SetEncodedData(EncodedImageBuffer::Create(10));
    EXPECT_EQ(image.size(), 10u);
    image.set_size(4);
    EXPECT_EQ(image.size(), 4u);
    // Limited by the 10 bytes of the buffer, not by the smaller size set before, so the size can
    // grow back.
    image.set_size(100);
    EXPECT_EQ(image.size(), 10u);
    const uint8_t bytes[] = {1, 2, 3};
    // New data brings its own size, and Create with a pointer fills the buffer from the given
    // bytes.
    image.SetEncodedData(EncodedImageBuffer::Create(bytes, 3));
    EXPECT_EQ(image.data()[2], 3);
    EXPECT_EQ(image.ColorSpace(), nullptr);
    image.SetColorSpace(ColorSpace());
    EXPECT_NE(image.ColorSpace(), nullptr);
    // Clearing drops the buffer, so the size falls to 0 and the data pointer becomes null.
    image.ClearEncodedData();
    EXPECT_EQ(image.size(), 0u);
    EXPECT_EQ(image.data(), nullptr);
}

}  // namespace
}  // namespace webrtc

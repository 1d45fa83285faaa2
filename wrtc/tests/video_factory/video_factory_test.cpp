/*
 * Checks which video formats the encoder and decoder factories offer, in what order, and which
 * codec class they create for a requested format. VideoFactoryConfig holds the codec entries and
 * builds both factories; the tests then query and create through those. Expected and ExpectOffered
 * hold the one list that encoders and decoders are both compared with. Further tests cover a
 * factory used after its config is gone, before any format query, and from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>
#include <wrtc/video_factory/software/cisco/h264_encoder.hpp>
#include <wrtc/video_factory/video_codec_factory.hpp>
#include <wrtc/video_factory/video_factory_config.hpp>

#include "kit/video/dav1d_decoder.h"
#include "kit/video/h264_profile_level_id.h"
#include "kit/video/libaom_av1_encoder.h"
#include "kit/video/libvpx_decoder.h"
#include "kit/video/libvpx_encoder.h"

namespace wrtc::video_factory {
namespace {

using webrtc::SdpVideoFormat;

// The parameters are compared as a whole, so level-asymmetry-allowed has to be present in the
// offered formats as well.
SdpVideoFormat H264(const char* profile_level_id, const char* mode) {
    return SdpVideoFormat("H264", {{"profile-level-id", profile_level_id},
                                   {"level-asymmetry-allowed", "1"},
                                   {"packetization-mode", mode}});
}

// The offered list, without the scalability modes, in order.
std::vector<SdpVideoFormat> Expected() {
    return {SdpVideoFormat("VP8"), SdpVideoFormat("VP9", {{"profile-id", "0"}}),
            SdpVideoFormat("AV1"), H264("42001f", "1"),
            H264("42001f", "0"),   H264("42e01f", "1"),
            H264("42e01f", "0")};
}

void ExpectOffered(const std::vector<SdpVideoFormat>& formats) {
    const auto expected = Expected();
    // A different count ends this function before the loop could index past the shorter list. It
    // does not end the calling test.
    ASSERT_EQ(formats.size(), expected.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(formats[i].name, expected[i].name) << i;
        EXPECT_EQ(formats[i].parameters, expected[i].parameters) << i;
    }
    // The positions follow Expected: VP8 at 0 lists no modes, VP9 at 1 lists some, AV1 at 2 lists
    // what the libaom encoder reports, and the H264 entries from 3 on list one to three temporal
    // layers.
    const std::vector<webrtc::ScalabilityMode> h264_modes = {webrtc::ScalabilityMode::kL1T1,
                                                             webrtc::ScalabilityMode::kL1T2,
                                                             webrtc::ScalabilityMode::kL1T3};
    EXPECT_TRUE(formats[0].scalability_modes.empty());
    EXPECT_FALSE(formats[1].scalability_modes.empty());
    EXPECT_EQ(formats[2].scalability_modes, webrtc::LibaomAv1EncoderSupportedScalabilityModes());
    for (size_t i = 3; i < formats.size(); ++i) EXPECT_EQ(formats[i].scalability_modes, h264_modes);
}

// Order matters because the offered formats follow it. The sizes are asserted first, since both
// lists are indexed up to 3.
TEST(VideoFactoryConfigTest, EntriesInOrder) {
    VideoFactoryConfig config;
    const std::vector<webrtc::VideoCodecType> order = {
        webrtc::kVideoCodecVP8, webrtc::kVideoCodecVP9, webrtc::kVideoCodecAV1,
        webrtc::kVideoCodecH264};
    ASSERT_EQ(config.encoders.size(), 4u);
    ASSERT_EQ(config.decoders.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(config.encoders[i].codec, order[i]);
        EXPECT_EQ(config.decoders[i].codec, order[i]);
        EXPECT_FALSE(config.encoders[i].is_internal());
        EXPECT_FALSE(config.decoders[i].is_internal());
    }
}

TEST(VideoFactoryConfigTest, FactoriesOfferTheFormatsInOrder) {
    VideoFactoryConfig config;
    auto encoders = config.create_video_encoder_factory();
    auto decoders = config.create_video_decoder_factory();
    ExpectOffered(encoders->GetSupportedFormats());
    ExpectOffered(encoders->GetSupportedFormats());  // the same list the second time
    ExpectOffered(decoders->GetSupportedFormats());
}

// The dynamic casts show which class was really created; an unsupported format has to give null
// instead of some other codec.
TEST(VideoFactoryConfigTest, CreatePicksTheImplementationOfTheCodec) {
    const webrtc::Environment env = webrtc::CreateEnvironment();
    VideoFactoryConfig config;
    auto encoders = config.create_video_encoder_factory();
    auto decoders = config.create_video_decoder_factory();
    encoders->GetSupportedFormats();
    decoders->GetSupportedFormats();

    auto h264 = encoders->Create(env, H264("42e01f", "1"));
    EXPECT_TRUE(dynamic_cast<openh264::H264Encoder*>(h264.get()));
    // The last two hex digits are the level: 34 is 52, or level 5.2, while the offered 1f is 31,
    // or level 3.1. The profile part is unchanged, so the request still matches.
    auto h264_level = encoders->Create(env, H264("42e034", "0"));  // another level, same codec
    EXPECT_TRUE(dynamic_cast<openh264::H264Encoder*>(h264_level.get()));
    auto vp8 = encoders->Create(env, SdpVideoFormat("VP8"));
    ASSERT_TRUE(dynamic_cast<webrtc::LibvpxEncoder*>(vp8.get()));
    EXPECT_EQ(vp8->GetEncoderInfo().implementation_name, "libvpx");
    EXPECT_TRUE(vp8->GetEncoderInfo().supports_simulcast);
    // No profile-id is given, and it still matches the offered profile 0. Asking for profile 2
    // below finds nothing.
    auto vp9 = encoders->Create(env, SdpVideoFormat("VP9"));
    ASSERT_TRUE(dynamic_cast<webrtc::LibvpxEncoder*>(vp9.get()));
    EXPECT_FALSE(vp9->GetEncoderInfo().supports_simulcast);
    EXPECT_TRUE(dynamic_cast<webrtc::LibaomAv1Encoder*>(
        encoders->Create(env, SdpVideoFormat("AV1")).get()));
    EXPECT_FALSE(encoders->Create(env, H264("640c1f", "1")));  // High profile: nobody offers it
    EXPECT_FALSE(encoders->Create(env, SdpVideoFormat("H265")));
    EXPECT_FALSE(encoders->Create(env, SdpVideoFormat("VP9", {{"profile-id", "2"}})));

    EXPECT_TRUE(
        dynamic_cast<webrtc::Dav1dDecoder*>(decoders->Create(env, SdpVideoFormat("AV1")).get()));
    EXPECT_TRUE(
        dynamic_cast<openh264::H264Decoder*>(decoders->Create(env, H264("42001f", "0")).get()));
    // The codec name is matched without regard to case.
    EXPECT_TRUE(
        dynamic_cast<webrtc::LibvpxDecoder*>(decoders->Create(env, SdpVideoFormat("vp8")).get()));
    EXPECT_FALSE(decoders->Create(env, SdpVideoFormat("H265")));
}

// The inner scope destroys the config before the factories are used, so they must not refer back
// to its entries.
TEST(VideoFactoryConfigTest, FactoriesOutliveTheConfig) {
    const webrtc::Environment env = webrtc::CreateEnvironment();
    std::unique_ptr<webrtc::VideoEncoderFactory> encoders;
    std::unique_ptr<webrtc::VideoDecoderFactory> decoders;
    {
        VideoFactoryConfig config;
        encoders = config.create_video_encoder_factory();
        decoders = config.create_video_decoder_factory();
    }
    ExpectOffered(encoders->GetSupportedFormats());
    EXPECT_TRUE(encoders->Create(env, SdpVideoFormat("VP9")));
    EXPECT_TRUE(decoders->Create(env, H264("42e01f", "1")));
}

// Create has to work even if GetSupportedFormats was never called, so it cannot depend on a list
// that only that call fills.
TEST(VideoFactoryConfigTest, CreateBeforeAnyFormatQueryStillWorks) {
    const webrtc::Environment env = webrtc::CreateEnvironment();
    VideoFactoryConfig config;
    auto encoders = config.create_video_encoder_factory();
    EXPECT_TRUE(
        dynamic_cast<openh264::H264Encoder*>(encoders->Create(env, H264("42e01f", "1")).get()));
}

// The entry is built from two functions, one listing formats and one creating the codec. The
// creator records the format it is given and returns null, as only its argument matters here.
TEST(VideoFactoryConfigTest, RequestedFormatReachesTheFactoryFunction) {
    std::vector<VideoEncoderConfig> entries;
    SdpVideoFormat seen;
    entries.emplace_back(
        [] {
            return std::vector<SdpVideoFormat>{SdpVideoFormat("VP8", {{"x", "cached"}})};
        },
        [&seen](const SdpVideoFormat& format) -> std::unique_ptr<webrtc::VideoEncoder> {
            seen = format;
            return nullptr;
        });
    // An entry built from functions alone names no codec, so it counts as generic even though its
    // format is VP8.
    EXPECT_EQ(entries[0].codec, webrtc::kVideoCodecGeneric);
    VideoEncoderFactory factory(entries);
    factory.GetSupportedFormats();
    // The listed format and the requested one differ only in x. The creator has to receive the
    // request, "asked", and not the stored entry it was matched with.
    factory.Create(webrtc::CreateEnvironment(), SdpVideoFormat("VP8", {{"x", "asked"}}));
    EXPECT_EQ(seen.parameters.at("x"), "asked");
}

// Four threads share one factory, each making 20 queries and 20 creations. Nothing queries the
// list beforehand, so their first calls can overlap.
TEST(VideoFactoryConfigTest, ConcurrentQueriesAndCreates) {
    const webrtc::Environment env = webrtc::CreateEnvironment();
    VideoFactoryConfig config;
    auto decoders = config.create_video_decoder_factory();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Seven is VP8, VP9 and AV1 plus the four H264 variants.
                EXPECT_EQ(decoders->GetSupportedFormats().size(), 7u);
                EXPECT_TRUE(decoders->Create(env, SdpVideoFormat("VP8")));
            }
        });
    }
    // The threads use the factory and environment by reference, so they have to finish before
    // those go out of scope.
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace wrtc::video_factory

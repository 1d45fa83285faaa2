/*
 * Encodes synthetic tones, counted samples and test pictures with ffmpeg, then reads the results
 * back into memory as ready broadcast parts. Known samples go through lossless FLAC so that tests
 * can compare exact values, while the Opus tones suit only checks of loudness and frequency. One
 * temporary directory serves the whole build, which runs on the first call of get() and is shared
 * by later calls.
 */
#include "broadcast_fixtures.hpp"

#include <string>

namespace wrtc::interfaces::mtproto::testing {

namespace {

// An exactly reproducible sample of channel `c` at index `i`.
int16_t sample_at(int c, int i) {
    // A sawtooth whose slope and offset depend on the channel, so swapped channels or shifted
    // steps show up as wrong values. Channel 0 starts at -12000 and rises by 5 a sample; channel 1
    // starts at -11993 and rises by 6.
    return static_cast<int16_t>((i * (c + 5)) % 24000 - 12000 + 7 * c);
}

std::vector<int16_t> known_samples(int channels, int samples) {
    std::vector<int16_t> out;
    for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) out.push_back(sample_at(c, i));
    }
    return out;
}

// Lossless FLAC in Ogg of `samples` at 48 kHz.
Bytes flac_ogg(const TempDir& dir, int channels, const std::vector<int16_t>& samples,
               const std::string& metadata) {
    // Both file names are fixed, so the result must be read back before another call with the same
    // directory. A non-empty `metadata` must begin with a space, as it directly follows "s16".
    write_pcm(dir.path("in.pcm"), samples);
    run_ffmpeg("-f s16le -ar 48000 -ac " + std::to_string(channels) + " -i " +
               dir.path("in.pcm").string() + " -c:a flac -sample_fmt s16" + metadata + " -f ogg " +
               dir.path("flac.ogg").string());
    return read_file(dir.path("flac.ogg"));
}

Bytes h264(const TempDir& dir, const std::string& name, double seconds) {
    const auto path = dir.path(name + ".mp4");
    // Without B-frames (-bf 0) the pictures are stored in the order they are shown.
    run_ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(BroadcastFixtures::kWidth) + "x" +
               std::to_string(BroadcastFixtures::kHeight) + ":rate=" +
               std::to_string(BroadcastFixtures::kFps) + ":duration=" + std::to_string(seconds) +
               " -c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -f mp4 " + path.string());
    return read_file(path);
}

BroadcastFixtures make() {
    TempDir dir;
    BroadcastFixtures f;
    run_ffmpeg("-f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*" +
               std::to_string(BroadcastFixtures::kToneHz) + "*t):s=48000:d=1' -c:a libopus" +
               stream_metadata(
                   {{"TG_META", base64(channel_updates({{0, 0, BroadcastFixtures::kToneSsrc}}))},
                    {"ACTIVE_MASK", "5"},
                    {"ENDPOINTS", "cam screen"}}) +
               " -f ogg " + dir.path("tone.ogg").string());
    f.tone = read_file(dir.path("tone.ogg"));

    f.shortSamples = known_samples(1, BroadcastFixtures::kShortSamples);
    f.shortGroup = flac_ogg(dir, 1, f.shortSamples,
                            stream_metadata({{"TG_META", base64(channel_updates({{0, 0, 21}}))}}));

    f.twoSamples = known_samples(2, 48000);
    f.twoSources = flac_ogg(
        dir, 2, f.twoSamples,
        stream_metadata(
            {{"TG_META", base64(channel_updates({{0, 0, BroadcastFixtures::kFirstSsrc},
                                                 {0, 1, BroadcastFixtures::kSecondSsrc}}))}}));

    f.camMp4 = h264(dir, "cam", 1.0);
    f.camVideo = video_part("mp4", 1, {{0, "cam", 0}}, f.camMp4);
    const Bytes half = h264(dir, "half", 0.5);
    // Two complete MP4 files back to back: the second slice starts at byte half.size(), and only
    // the slice table tells the endpoints apart, since the pictures are identical.
    Bytes both = half;
    both.insert(both.end(), half.begin(), half.end());
    f.camThenScreen = video_part(
        "mp4", 5, {{0, "cam", 0}, {static_cast<int32_t>(half.size()), "screen", 0}}, both);

    run_ffmpeg(
        "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
        "'aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*1000*t):s=48000:d=1' "
        "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -c:a libopus -f matroska " +
        dir.path("unified.mkv").string());
    f.unified = video_part("matroska", 1, {{0, "main", 0}}, read_file(dir.path("unified.mkv")));

    f.threeSamples = known_samples(3, 48000);
    f.unifiedThree = video_part("ogg", 1, {{0, "main", 0}}, flac_ogg(dir, 3, f.threeSamples, ""));
    return f;
}

}  // namespace

const BroadcastFixtures& BroadcastFixtures::get() {
    // A local static is initialised once even with concurrent first callers; if make() throws, the
    // next call tries again.
    static const BroadcastFixtures fixtures = make();
    return fixtures;
}

}  // namespace wrtc::interfaces::mtproto::testing

// Frames per second of each codec, encoding and decoding the same generated moving sequence at
// 640x360 and 1280x720, single-threaded, against the ffmpeg command line with the same library:
//   VP8 libvpx, VP9 libvpx-vp9, AV1 libaom-av1 (encode) and libdav1d (decode), H.264 FFmpeg's
//   own decoder. Debian's ffmpeg carries no libopenh264, so H.264 encoding is compared with
//   libx264 at its fastest real-time settings instead, and named so in the output.
// ffmpeg decodes the streams our encoders wrote, and encodes the raw frames ours encoded, with
// the same rate-control and speed settings. ffmpeg's time is its own "-benchmark" rtime, which
// leaves out process start-up. Ratios above 1 mean ours is faster.
//
// Usage: video_codec_bench [frames per size, default 120]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>
#include <wrtc/video_factory/software/cisco/h264_encoder.hpp>

#include "kit/base/environment.h"
#include "kit/video/dav1d_decoder.h"
#include "kit/video/libaom_av1_encoder.h"
#include "kit/video/video_common.h"
#include "kit/video/vp8.h"
#include "kit/video/vp9.h"
#include "test_sequence.h"

namespace {

using Clock = std::chrono::steady_clock;
// The one frame rate for the IVF header, the RTP timestamps, the encoder settings and ffmpeg's raw
// input, so that both sides spread the same bitrate over the same number of frames.
constexpr int kFrameRate = 30;

// One row of the comparison: factories for our side and option strings for ffmpeg's. The factories
// are called again for each size, so no codec state carries over from one measurement to the next.
struct Codec {
    const char* name;
    webrtc::VideoCodecType type;
    const char* fourcc;  // IVF; null: Annex B
    std::function<std::unique_ptr<webrtc::VideoEncoder>(const webrtc::Environment&)> encoder;
    std::function<std::unique_ptr<webrtc::VideoDecoder>()> decoder;
    // ffmpeg options for the same encoder library and settings; %d is the bitrate in kbps and
    // {speed} the speed the kit's AV1 encoder picks for the size (given through aom-params,
    // since ffmpeg's own option stops at 8).
    const char* ffmpeg_encode;
    // Only printed, as the last column of the result row; the encoder ffmpeg really uses is chosen
    // in ffmpeg_encode.
    const char* ffmpeg_encoder_name;
    const char* ffmpeg_decoder;  // forced decoder, before -i
};

// A picture size with its target bitrate in kbps, which goes to our encoder and into ffmpeg's
// options alike.
struct Size {
    int width;
    int height;
    unsigned kbps;
};

// Receives the output of both our encoder and our decoder for one codec at one size. The images
// gathered while encoding are then the decoder's input and the content of the stream file that
// ffmpeg decodes.
class Collector : public webrtc::EncodedImageCallback, public webrtc::DecodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& image,
                          const webrtc::CodecSpecificInfo*) override {
        images.push_back(image);
        return Result(Result::OK);
    }
    int32_t Decoded(webrtc::VideoFrame&) override {
        ++decoded;
        return 0;
    }
    // Kept in the order of delivery, which WriteStream and the decoding loop rely on: a delta
    // frame needs the frames before it.
    std::vector<webrtc::EncodedImage> images;
    int decoded = 0;
};

// Writes the low byte first whatever the byte order of the host, as IVF wants it: 640 (0x0280)
// becomes 80 02.
void Put16(std::ofstream& out, uint16_t v) {
    out.put(char(v & 0xff)).put(char(v >> 8));
}
// Low half first, so that all four bytes are little-endian: 30 becomes 1e 00 00 00.
void Put32(std::ofstream& out, uint32_t v) {
    Put16(out, uint16_t(v & 0xffff));
    Put16(out, uint16_t(v >> 16));
}

// Stores our encoder's output in a form ffmpeg can open. With a fourcc that is IVF, a 32-byte file
// header and then a 12-byte header before each frame. Without one the images are written back to
// back, which is enough for Annex B because start codes inside the data mark the units.
void WriteStream(const std::filesystem::path& path, const Codec& codec, const Size& size,
                 const std::vector<webrtc::EncodedImage>& images) {
    std::ofstream out(path, std::ios::binary);
    if (codec.fourcc) {
        out.write("DKIF", 4);
        Put16(out, 0);
        // The length of this header itself: 4+2+2+4+2+2+4+4+4+4 bytes. It must stay equal to what
        // is written here, since a reader may use it to find the first frame.
        Put16(out, 32);
        out.write(codec.fourcc, 4);
        Put16(out, uint16_t(size.width));
        Put16(out, uint16_t(size.height));
        // Rate over scale, 30/1, so one step of pts is one frame and counting up by 1 below gives
        // the right times.
        Put32(out, kFrameRate);
        Put32(out, 1);
        Put32(out, uint32_t(images.size()));
        Put32(out, 0);
    }
    uint64_t pts = 0;
    for (const auto& image : images) {
        if (codec.fourcc) {
            Put32(out, uint32_t(image.size()));
            // The timestamp is 64 bits wide: low word first, then the high word.
            Put32(out, uint32_t(pts));
            Put32(out, uint32_t(pts >> 32));
            ++pts;
        }
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
}

// Runs ffmpeg with -benchmark and returns its rtime in seconds.
std::optional<double> FfmpegSeconds(const std::string& arguments) {
    // ffmpeg logs to stderr while popen reads only stdout, hence the redirection. With -nostdin
    // ffmpeg leaves the terminal's input alone.
    const std::string command = "ffmpeg -hide_banner -nostdin -benchmark " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::optional<double> seconds;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe)) {
        const char* rtime = std::strstr(line, "rtime=");
        // Both marks are needed because -benchmark also prints a "bench:" line about memory,
        // without rtime. The 6 skips "rtime=", and atof stops at the unit: "rtime=1.250s" gives
        // 1.25.
        if (std::strstr(line, "bench:") && rtime) seconds = std::atof(rtime + 6);
    }
    // A failed run gives no result even if a time was printed before; main then shows 0 for it.
    if (pclose(pipe) != 0) return std::nullopt;
    return seconds;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    // At least 10 frames; text that is no number counts as 0 and so gives 10 too.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    // Declared before the codec table, whose VP8 decoder factory holds a reference to it.
    const webrtc::Environment env = webrtc::CreateEnvironment();
    using wrtc::video_factory::openh264::H264Decoder;
    using wrtc::video_factory::openh264::H264Encoder;
    // Each bitrate option takes its own %d, three or four per row. The snprintf below passes four
    // values, so a row with a fifth needs another argument there.
    const std::vector<Codec> codecs = {
        {"VP8", webrtc::kVideoCodecVP8, "VP80",
         [](const webrtc::Environment& e) { return webrtc::CreateVp8Encoder(e); },
         [&env] { return webrtc::CreateVp8Decoder(env); },
         "-c:v libvpx -deadline realtime -cpu-used -6 -lag-in-frames 0 -static-thresh 1 "
         "-max-intra-rate 300 -undershoot-pct 100 -overshoot-pct 15 -qmin 2 -qmax 56 "
         "-b:v %dk -minrate %dk -maxrate %dk",
         "libvpx", "-c:v libvpx"},
        {"VP9", webrtc::kVideoCodecVP9, "VP90",
         [](const webrtc::Environment& e) { return webrtc::CreateVp9Encoder(e); },
         [] { return webrtc::CreateVp9Decoder(); },
         "-c:v libvpx-vp9 -deadline realtime -cpu-used 7 -lag-in-frames 0 -aq-mode 3 -row-mt 1 "
         "-max-intra-rate 300 -undershoot-pct 100 -overshoot-pct 15 -qmin 2 -qmax 56 "
         "-b:v %dk -minrate %dk -maxrate %dk",
         "libvpx-vp9", "-c:v libvpx-vp9"},
        {"AV1", webrtc::kVideoCodecAV1, "AV01",
         [](const webrtc::Environment& e) { return webrtc::CreateLibaomAv1Encoder(e); },
         [] { return webrtc::CreateDav1dDecoder(); },
         "-c:v libaom-av1 -usage realtime -lag-in-frames 0 -aq-mode 3 -row-mt 1 "
         "-aom-params cpu-used={speed}:enable-tpl-model=0:deltaq-mode=0 -qmin 10 -qmax 56 -b:v %dk "
         "-minrate %dk "
         "-maxrate %dk",
         "libaom-av1", "-c:v libdav1d"},
        {"H264", webrtc::kVideoCodecH264, nullptr,
         [](const webrtc::Environment& e) { return std::make_unique<H264Encoder>(e); },
         [] { return std::make_unique<H264Decoder>(); },
         "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline "
         "-b:v %dk -minrate %dk -maxrate %dk -bufsize %dk",
         "libx264 (no libopenh264 in Debian's ffmpeg)", "-c:v h264"},
    };
    const Size sizes[] = {{640, 360, 800}, {1280, 720, 2000}};
    const auto dir = std::filesystem::temp_directory_path() / "sonorix-video-bench";
    std::filesystem::create_directories(dir);

    std::printf("%-5s %-9s | %9s %9s %6s | %9s %9s %6s | ffmpeg encoder\n", "codec", "size",
                "enc fps", "ffmpeg", "ratio", "dec fps", "ffmpeg", "ratio");
    // The input of a size is made once, before any clock starts, and kept both in memory for our
    // encoders and in a raw file for ffmpeg.
    for (const Size& size : sizes) {
        std::vector<webrtc::VideoFrame> input;
        const auto raw = dir / ("input_" + std::to_string(size.width) + ".yuv");
        std::ofstream raw_out(raw, std::ios::binary);
        for (int i = 0; i < frames; ++i) {
            auto picture = webrtc::test::MovingPicture(size.width, size.height, i);
            // Writes all three planes from the Y pointer, so the picture must hold Y, U and V one
            // after the other without row padding. At 640x360 that is 640 * 360 * 3 / 2 = 345,600
            // bytes a frame.
            raw_out.write(reinterpret_cast<const char*>(picture->DataY()),
                          std::streamsize(webrtc::CalcBufferSize(webrtc::VideoType::kI420,
                                                                 size.width, size.height)));
            // RTP video time runs at 90 kHz, so frames are 3000 ticks apart: frame 2 gets 6000.
            input.push_back(webrtc::VideoFrame::Builder()
                                .set_video_frame_buffer(picture)
                                .set_rtp_timestamp(uint32_t(i) * (90000 / kFrameRate))
                                .build());
        }
        // Closed here so that the last buffered bytes are in the file before ffmpeg reads it.
        raw_out.close();
        // Raw video has no header, so pixel format, size and rate must be given, and before -i, to
        // apply to the input.
        const std::string raw_input = "-f rawvideo -pix_fmt yuv420p -s " +
                                      std::to_string(size.width) + "x" +
                                      std::to_string(size.height) + " -r " +
                                      std::to_string(kFrameRate) + " -i " + raw.string();

        for (const Codec& codec : codecs) {
            webrtc::VideoCodec settings;
            settings.codecType = codec.type;
            settings.width = uint16_t(size.width);
            settings.height = uint16_t(size.height);
            // Start and maximum are equal, like ffmpeg's -b:v and -maxrate, so the encoder does
            // not begin at a lower rate and climb.
            settings.startBitrate = size.kbps;
            settings.maxBitrate = size.kbps;
            settings.maxFramerate = kFrameRate;
            webrtc::VideoEncoder::Settings encoder_settings(
                webrtc::VideoEncoder::Capabilities(false), 1, 1200);
            // Matches the -threads 1 given to ffmpeg; without it the ratios would compare
            // different numbers of threads.
            encoder_settings.encoder_thread_limit = 1;
            // New for each codec and size, so images and count start empty. Declared before the
            // encoder and decoder, which get its address, so it is destroyed after them.
            Collector collector;
            auto encoder = codec.encoder(env);
            encoder->RegisterEncodeCompleteCallback(&collector);
            if (encoder->InitEncode(&settings, encoder_settings) != 0) {
                std::printf("%s: InitEncode failed\n", codec.name);
                return 1;
            }
            const auto encode_start = Clock::now();
            // The clock stops right after this loop and the images are used next, so the encoder
            // has to deliver them from within Encode.
            for (const auto& frame : input) encoder->Encode(frame, nullptr);
            const double encode_seconds = Seconds(Clock::now() - encode_start);

            auto decoder = codec.decoder();
            webrtc::VideoDecoder::Settings decoder_settings;
            decoder_settings.set_codec_type(codec.type);
            decoder_settings.set_number_of_cores(1);
            decoder->Configure(decoder_settings);
            decoder->RegisterDecodeCompleteCallback(&collector);
            // Started after creation and configuration, so only decoding is timed, as with the
            // encoder above.
            const auto decode_start = Clock::now();
            for (const auto& image : collector.images) decoder->Decode(image, 0);
            const double decode_seconds = Seconds(Clock::now() - decode_start);

            const auto stream = dir / (std::string(codec.name) + "_" + std::to_string(size.width) +
                                       (codec.fourcc ? ".ivf" : ".h264"));
            WriteStream(stream, codec, size, collector.images);

            char encode_options[512];
            const int k = int(size.kbps);
            // Rows with three %d ignore the fourth value; only H264 uses it, for -bufsize.
            std::snprintf(encode_options, sizeof(encode_options), codec.ffmpeg_encode, k, k, k, k);
            std::string options = encode_options;
            // Only the AV1 row holds this mark; 7 is its length.
            if (const size_t at = options.find("{speed}"); at != std::string::npos) {
                // 640x360 is 230,400 pixels, under the limit of 307,200, and gets 8; 1280x720 is
                // 921,600 and gets 9. This has to follow the kit's encoder, or the two sides run
                // at different speeds.
                const int av1_speed = size.width * size.height <= 640 * 480 ? 8 : 9;
                options.replace(at, 7, std::to_string(av1_speed));
            }
            // The first -threads 1 applies to the input's decoder, the second to the output's
            // encoder. The null muxer throws the result away, so no output file is written.
            const auto ffmpeg_encode =
                FfmpegSeconds("-threads 1 " + raw_input + " " + options + " -threads 1 -f null -");
            const auto ffmpeg_decode =
                FfmpegSeconds("-threads 1 " + std::string(codec.ffmpeg_decoder) + " -i " +
                              stream.string() + " -threads 1 -f null -");

            const double enc_fps = frames / encode_seconds;
            // Counts the frames that came out, not those put in, and ffmpeg's figure below uses
            // the same count. If an encoder drops frames, both sides still divide the same number.
            const double dec_fps = collector.decoded / decode_seconds;
            // 0 means that ffmpeg gave no time; the ratio is then printed as 0 instead of dividing
            // by it.
            const double ff_enc_fps = ffmpeg_encode ? frames / *ffmpeg_encode : 0;
            const double ff_dec_fps = ffmpeg_decode ? collector.decoded / *ffmpeg_decode : 0;
            std::printf("%-5s %4dx%-4d | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f | %s\n", codec.name,
                        size.width, size.height, enc_fps, ff_enc_fps,
                        ff_enc_fps > 0 ? enc_fps / ff_enc_fps : 0, dec_fps, ff_dec_fps,
                        ff_dec_fps > 0 ? dec_fps / ff_dec_fps : 0, codec.ffmpeg_encoder_name);
            // Shows each row as soon as it is measured, even when stdout is a pipe or file and
            // would be buffered.
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}

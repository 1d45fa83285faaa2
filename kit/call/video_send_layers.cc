/*
 * Decides how an input picture is split into simulcast layers and writes the result into a
 * VideoCodec. FitVideoSendInput first brings the input to a size the encoder takes;
 * CreateVideoSendCodec then settles the layer count, cuts that size so it halves evenly, and fills
 * in the layers from the lowest up. The tables and the codec's rates are in kbit/s, while the
 * request carries bit/s. Nothing is kept between calls.
 */
#include "kit/call/video_send_layers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace webrtc {
namespace {

struct Bitrates {
    int64_t max_pixels;
    unsigned min_kbps;
    unsigned target_kbps;
    unsigned max_kbps;
};

// Rows must stay in rising order of max_pixels, because BitratesFor takes the first one that is
// large enough. The INT64_MAX row catches the sizes above 1920x1080.
constexpr Bitrates kCameraBitrates[] = {
    {160 * 90, kMinVideoSendBitrateBps / 1000, 60, 100},
    {320 * 180, 50, 150, 250},
    {480 * 270, 100, 300, 450},
    {640 * 360, 150, 500, 800},
    {960 * 540, 300, 900, 1300},
    {1280 * 720, 500, 1500, 2500},
    {1920 * 1080, 800, 3000, 4500},
    {INT64_MAX, 1500, 5000, 8000},
};

struct ScreencastLayer {
    int max_framerate;  // 0: the stream's
    unsigned min_kbps;
    unsigned target_kbps;
    unsigned max_kbps;
};

// Indexed by layer number; kScreencastLayerCount has to match the number of entries.
constexpr ScreencastLayer kScreencastLayers[] = {{5, 50, 200, 300}, {0, 400, 1200, 2500}};
constexpr int kScreencastLayerCount = 2;

constexpr int64_t kMinLowestLayerPixels = 160 * 90;
constexpr int kMacroblockSide = 16;
constexpr unsigned kVpxQpMax = 56;
constexpr unsigned kH264QpMax = 51;

const Bitrates& BitratesFor(int width, int height) {
    // Widened before multiplying, so large sides cannot overflow int.
    const int64_t pixels = int64_t{width} * height;
    for (const Bitrates& row : kCameraBitrates) {
        if (pixels <= row.max_pixels) return row;
    }
    return kCameraBitrates[std::size(kCameraBitrates) - 1];
}

int CameraLayerCount(int width, int height, int max_layers, int min_side) {
    int layers = std::clamp(max_layers, 1, kMaxSimulcastStreams);
    // Tries the largest count first. For 480x270 and three layers the lowest would be 120x67, 8040
    // pixels against the 14400 needed; with two it is 240x135, 32400 pixels, so two remain. A
    // single layer is accepted whatever its size.
    while (layers > 1) {
        const int shift = layers - 1;
        const int lowest_width = width >> shift;
        const int lowest_height = height >> shift;
        if (int64_t{lowest_width} * lowest_height >= kMinLowestLayerPixels &&
            std::min(lowest_width, lowest_height) >= min_side) {
            break;
        }
        --layers;
    }
    return layers;
}

// A partly covered macroblock counts as a whole one: 1920x1080 is 120 columns by 68 rows, 8160 in
// all.
int64_t Macroblocks(int64_t width, int64_t height) {
    return ((width + kMacroblockSide - 1) / kMacroblockSide) *
           ((height + kMacroblockSide - 1) / kMacroblockSide);
}

int AlignDown(int value, int multiple) {
    return value - value % multiple;
}

}  // namespace

VideoCodec CreateVideoSendCodec(const VideoSendLayersRequest& request) {
    VideoCodec codec;
    codec.codecType = request.codec_type;
    codec.maxFramerate = static_cast<uint32_t>(std::max(1, request.max_framerate));
    codec.mode =
        request.is_screencast ? VideoCodecMode::kScreensharing : VideoCodecMode::kRealtimeVideo;
    codec.qpMax = request.codec_type == kVideoCodecH264 ? kH264QpMax : kVpxQpMax;
    codec.SetFrameDropEnabled(true);
    // Resolution stays as sent: the rate controller, not scaling, answers a low bandwidth.
    codec.VP8()->automaticResizeOn = false;
    codec.VP9()->automaticResizeOn = false;
    // Key frames only when a receiver asks (or a layer starts).
    codec.H264()->keyFrameInterval = 0;

    const bool screencast_layers = request.is_screencast && request.max_layers >= 2;
    const int layers = screencast_layers
                           ? kScreencastLayerCount
                           : CameraLayerCount(request.input_width, request.input_height,
                                              request.max_layers, request.min_layer_side);
    // Three layers need a multiple of 8: 1366x768 becomes 1360x768, with layers of 340x192,
    // 680x384 and 1360x768. Screencast layers are not halved, so 2 is enough for them.
    const int multiple = screencast_layers || layers == 1 ? 2 : 1 << layers;
    codec.width = static_cast<uint16_t>(AlignDown(std::max(0, request.input_width), multiple));
    codec.height = static_cast<uint16_t>(AlignDown(std::max(0, request.input_height), multiple));
    codec.numberOfSimulcastStreams = static_cast<unsigned char>(layers);

    unsigned lower_targets = 0;
    for (int i = 0; i < layers; ++i) {
        SimulcastStream& stream = codec.simulcastStream[i];
        stream.numberOfTemporalLayers = 1;
        stream.qpMax = codec.qpMax;
        stream.active = true;
        if (screencast_layers) {
            const ScreencastLayer& row = kScreencastLayers[i];
            stream.width = codec.width;
            stream.height = codec.height;
            stream.maxFramerate = static_cast<float>(
                row.max_framerate > 0 ? std::min<int>(row.max_framerate, codec.maxFramerate)
                                      : codec.maxFramerate);
            stream.minBitrate = row.min_kbps;
            stream.targetBitrate = row.target_kbps;
            stream.maxBitrate = row.max_kbps;
        } else {
            const int shift = layers - 1 - i;
            stream.width = codec.width >> shift;
            stream.height = codec.height >> shift;
            stream.maxFramerate = static_cast<float>(codec.maxFramerate);
            const Bitrates& row = BitratesFor(stream.width, stream.height);
            stream.minBitrate = row.min_kbps;
            stream.targetBitrate = row.target_kbps;
            stream.maxBitrate = row.max_kbps;
        }
        if (i + 1 < layers) lower_targets += stream.targetBitrate;
    }

    codec.minBitrate = codec.simulcastStream[0].minBitrate;
    SimulcastStream& top = codec.simulcastStream[layers - 1];
    // At 1280x720 in three layers the lower targets are 150 + 500 = 650. A ceiling of 2000 leaves
    // the top layer 1350, and its target drops from 1500 to that; a ceiling of 900 leaves 250, so
    // its minimum of 500 stands instead.
    if (request.max_bitrate_bps > 0) {
        // The top layer takes what the lower ones leave of it (its minimum at least).
        const unsigned max_kbps = static_cast<unsigned>(request.max_bitrate_bps / 1000);
        top.maxBitrate =
            std::max(top.minBitrate, max_kbps > lower_targets ? max_kbps - lower_targets : 0);
        top.targetBitrate = std::min(top.targetBitrate, top.maxBitrate);
        codec.maxBitrate = std::max(codec.minBitrate, max_kbps);
    } else {
        codec.maxBitrate = lower_targets + top.maxBitrate;
    }
    const unsigned start_kbps =
        static_cast<unsigned>(std::max(0, request.start_bitrate_bps) / 1000);
    // std::clamp needs a lower bound no higher than the upper one, which is why a low ceiling was
    // raised to minBitrate above.
    codec.startBitrate = std::clamp(start_kbps, codec.minBitrate, codec.maxBitrate);
    return codec;
}

VideoSendSize FitVideoSendInput(int width, int height, int min_side, int max_macroblocks) {
    // Each side is stretched on its own, so the shape may change: 100x8 with a shortest side of 16
    // becomes 100x16.
    VideoSendSize size{std::max(width, min_side), std::max(height, min_side)};
    if (max_macroblocks <= 0 || Macroblocks(size.width, size.height) <= max_macroblocks) {
        return size;
    }
    // The most whole macroblocks across that, with the rows the shape then gives, fit: their
    // product is at most the bound since columns² x height / width is.
    const double ratio = static_cast<double>(size.width) / size.height;
    // For 1920x1080 within 1620 macroblocks, sqrt(1620 x 1.78) is 53.7, giving 53 columns, and 53
    // / 1.78 is 29.8, giving 29 rows: 848x464, or 1537 macroblocks.
    const int64_t columns =
        std::max<int64_t>(1, static_cast<int64_t>(std::floor(std::sqrt(max_macroblocks * ratio))));
    const int64_t rows = std::clamp<int64_t>(static_cast<int64_t>(std::floor(columns / ratio)), 1,
                                             max_macroblocks / columns);
    // Whole macroblocks can reach past a side that is no multiple of 16, so the picture's own side
    // is the cap.
    size.width = static_cast<int>(std::min<int64_t>(columns * kMacroblockSide, size.width));
    size.height = static_cast<int>(std::min<int64_t>(rows * kMacroblockSide, size.height));
    return size;
}

int VideoSendLayerCount(const VideoCodec& codec) {
    return std::clamp<int>(codec.numberOfSimulcastStreams, 1, kMaxSimulcastStreams);
}

}  // namespace webrtc

// The encoder settings of a video send stream: how many simulcast layers an input gets, and each
// layer's size, frame rate and bitrates. Layer 0 is the lowest and goes on the first SSRC of
// the stream's SIM group; a stream without one has a single layer.
//
// Camera (and any stream that is not a two-layer screencast):
//   - up to one layer per SSRC, the top layer at the input size and each one below at half the
//     size of the one above (three layers: 1/4, 1/2, 1); layers are dropped from the top of
//     the list (its SSRCs then stay silent) while the lowest would have fewer pixels than
//     160x90, so 640x360 still gets three layers and 320x180 two, or a side shorter than the
//     encoder takes (H.264: 16 pixels, so 8192x16 gets one layer rather than a 4096x8 one);
//   - the input is cut down to a multiple of 2^layers in each dimension (2 for one layer), so
//     every layer has even sides and exactly the input's aspect ratio;
//   - every layer runs at the stream's frame rate;
//   - bitrates (kbit/s) by the layer's pixel count:
//       pixels up to      min   target   max
//         160x90            30       60   100
//         320x180           50      150   250
//         480x270          100      300   450
//         640x360          150      500   800
//         960x540          300      900  1300
//         1280x720         500     1500  2500
//         1920x1080        800     3000  4500
//         larger          1500     5000  8000
//     A lower layer is held at its target; the top layer takes what is left up to its max; a
//     layer starts only once its minimum fits (the lowest always sends).
// Screencast with two SSRCs: two layers, both at the input size (cut to even sides):
//       layer 0    5 fps          50      200   300
//       layer 1    stream rate   400     1200  2500
//   so a receiver that can take little still sees the screen sharp, only seldom updated.
#ifndef KIT_CALL_VIDEO_SEND_LAYERS_H_
#define KIT_CALL_VIDEO_SEND_LAYERS_H_

#include "kit/video/video_codec.h"
#include "kit/video/video_codec_type.h"

namespace webrtc {

// The least any stream of the tables sends (the lowest layer's minimum at the smallest size).
inline constexpr int kMinVideoSendBitrateBps = 30'000;

struct VideoSendLayersRequest {
    VideoCodecType codec_type = kVideoCodecVP8;
    int input_width = 0;
    int input_height = 0;
    // The SSRCs of the SIM group: the most layers the stream may send.
    int max_layers = 1;
    bool is_screencast = false;
    int max_framerate = 30;
    int start_bitrate_bps = 300'000;
    // A ceiling on the whole stream; 0: the table's.
    int max_bitrate_bps = 0;
    // The shortest side the encoder takes: no layer is made below it.
    int min_layer_side = 1;
};

struct VideoSendSize {
    int width = 0;
    int height = 0;
    bool operator==(const VideoSendSize&) const = default;
};

// The size at which an input goes to an encoder that takes sides of at least `min_side` pixels
// and at most `max_macroblocks` 16x16 macroblocks (0: any number), before the layers are made:
// the input's own when the encoder takes it; each side below `min_side` stretched to it; a
// picture of too many macroblocks scaled down, keeping its shape, to whole macroblocks that fit.
VideoSendSize FitVideoSendInput(int width, int height, int min_side, int max_macroblocks);

// Settings for InitEncode. Without simulcast (one layer) simulcastStream[0] still describes the
// stream, so code reading the layers needs no special case. An input too small for one even
// layer gives width and height 0.
VideoCodec CreateVideoSendCodec(const VideoSendLayersRequest& request);

// The number of layers in the settings (at least one).
int VideoSendLayerCount(const VideoCodec& codec);

}  // namespace webrtc

#endif  // KIT_CALL_VIDEO_SEND_LAYERS_H_

/*
 * Defines how a decoder is driven and how its pictures come back. Settings go in through Configure
 * and encoded images through Decode, while pictures leave through the registered
 * DecodedImageCallback. The overloads with a default body forward to a pure virtual one, so an
 * implementation only has to supply the pure virtual methods.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/video/encoded_image.h"
#include "kit/video/video_codec_type.h"
#include "kit/video/video_error_codes.h"
#include "kit/video/video_frame.h"

namespace webrtc {

// Receives decoded pictures, on the decoder's own sequence.
class DecodedImageCallback {
public:
    virtual ~DecodedImageCallback() = default;
    virtual int32_t Decoded(VideoFrame& decoded_image) = 0;
    // Drops the decode time, so a callback that overrides only the one-argument form still
    // receives the picture. A derived class that declares just one overload hides the others when
    // called through its own type.
    virtual int32_t Decoded(VideoFrame& decoded_image, int64_t /*decode_time_ms*/) {
        return Decoded(decoded_image);
    }
    // Forwards straight to the one-argument form and discards its result. An override of the
    // two-argument form is therefore not reached from here.
    virtual void Decoded(VideoFrame& decoded_image, std::optional<int32_t> /*decode_time_ms*/,
                         std::optional<uint8_t> /*qp*/) {
        Decoded(decoded_image);
    }
};

// Largest picture size a decoder should expect; zero means unknown.
class RenderResolution {
public:
    RenderResolution() = default;
    RenderResolution(int width, int height) : width_(width), height_(height) {}
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Both sides must be positive, so the default 0x0 and a half-known 640x0 are both invalid.
    bool Valid() const { return width_ > 0 && height_ > 0; }

private:
    int width_ = 0;
    int height_ = 0;
};

class VideoDecoder {
public:
    class Settings {
    public:
        std::optional<int> buffer_pool_size() const { return buffer_pool_size_; }
        void set_buffer_pool_size(std::optional<int> size) { buffer_pool_size_ = size; }
        RenderResolution max_render_resolution() const { return max_render_resolution_; }
        void set_max_render_resolution(RenderResolution resolution) {
            max_render_resolution_ = resolution;
        }
        int number_of_cores() const { return number_of_cores_; }
        void set_number_of_cores(int cores) { number_of_cores_ = cores; }
        VideoCodecType codec_type() const { return codec_type_; }
        void set_codec_type(VideoCodecType type) { codec_type_ = type; }

    private:
        // Empty until set, which keeps "no size given" apart from a size of 0.
        std::optional<int> buffer_pool_size_;
        RenderResolution max_render_resolution_;
        int number_of_cores_ = 1;
        VideoCodecType codec_type_ = kVideoCodecGeneric;
    };

    struct DecoderInfo {
        std::string implementation_name = "unknown";
        bool is_hardware_accelerated = false;
    };

    virtual ~VideoDecoder() = default;

    virtual bool Configure(const Settings& settings) = 0;
    virtual int32_t Decode(const EncodedImage& input_image, bool missing_frames,
                           int64_t render_time_ms) = 0;
    // Reports no missing frames. A caller that knows of a gap before this image has to use the
    // three-argument form to pass that on.
    virtual int32_t Decode(const EncodedImage& input_image, int64_t render_time_ms) {
        return Decode(input_image, false, render_time_ms);
    }
    virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
    virtual int32_t Release() = 0;
    // A decoder that does not override this is reported as "unknown" and not hardware accelerated.
    virtual DecoderInfo GetDecoderInfo() const { return DecoderInfo(); }
};

}  // namespace webrtc

// Feeds arbitrary bytes to the VP8, VP9 and AV1 decoders as a run of encoded pictures.
// Input: one byte choosing the decoder, then pictures as a 16-bit big-endian length and bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kit/base/environment.h"
#include "kit/video/dav1d_decoder.h"
#include "kit/video/vp8.h"
#include "kit/video/vp9.h"

namespace {

constexpr int kMaxPictures = 16;

class DiscardingCallback : public webrtc::DecodedImageCallback {
public:
    int32_t Decoded(webrtc::VideoFrame& frame) override {
        // Touch the corners of every plane so a wrong geometry shows under the sanitizer.
        auto i420 = frame.video_frame_buffer()->ToI420();
        if (i420) {
            sum_ += i420->DataY()[(i420->height() - 1) * i420->StrideY() + i420->width() - 1];
            sum_ += i420->DataV()[(i420->ChromaHeight() - 1) * i420->StrideV() +
                                  i420->ChromaWidth() - 1];
        }
        return 0;
    }
    unsigned sum_ = 0;
};

std::unique_ptr<webrtc::VideoDecoder> MakeDecoder(uint8_t choice) {
    static const webrtc::Environment env = webrtc::CreateEnvironment();
    switch (choice % 3) {
        case 0:
            return webrtc::CreateVp8Decoder(env);
        case 1:
            return webrtc::CreateVp9Decoder();
        default:
            return webrtc::CreateDav1dDecoder();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto decoder = MakeDecoder(data[0]);
    DiscardingCallback callback;
    decoder->RegisterDecodeCompleteCallback(&callback);
    if (!decoder->Configure(webrtc::VideoDecoder::Settings())) return 0;
    size_t offset = 1;
    for (int i = 0; i < kMaxPictures && offset + 2 <= size; ++i) {
        const size_t length =
            std::min<size_t>((data[offset] << 8) | data[offset + 1], size - offset - 2);
        offset += 2;
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(data + offset, length));
        decoder->Decode(image, 0);
        offset += length;
    }
    return 0;
}

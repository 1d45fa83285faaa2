// Arbitrary bytes as a run of encoded pictures for the H.264 decoder adapter: pictures are
// separated by the two bytes 0xff 0xff (which Annex B data of real slices rarely holds).
#include <cstddef>
#include <cstdint>
#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>

namespace {

constexpr int kMaxPictures = 16;

class TouchingCallback : public webrtc::DecodedImageCallback {
public:
    int32_t Decoded(webrtc::VideoFrame& frame) override {
        // Reading the last sample of each plane makes a wrong geometry visible to the sanitizer.
        const auto i420 = frame.video_frame_buffer()->ToI420();
        if (i420) {
            sum += i420->DataY()[(i420->height() - 1) * i420->StrideY() + i420->width() - 1];
            sum += i420->DataU()[(i420->ChromaHeight() - 1) * i420->StrideU() +
                                 i420->ChromaWidth() - 1];
        }
        return 0;
    }
    unsigned sum = 0;
};

void DecodeOne(wrtc::video_factory::openh264::H264Decoder& decoder, const uint8_t* data,
               size_t size) {
    if (size == 0) return;
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(data, size));
    decoder.Decode(image, false, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wrtc::video_factory::openh264::H264Decoder decoder;
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    if (!decoder.Configure(settings)) return 0;
    TouchingCallback callback;
    decoder.RegisterDecodeCompleteCallback(&callback);
    size_t start = 0;
    int pictures = 0;
    for (size_t i = 0; i + 1 < size && pictures < kMaxPictures; ++i) {
        if (data[i] == 0xff && data[i + 1] == 0xff) {
            DecodeOne(decoder, data + start, i - start);
            ++pictures;
            start = i + 2;
            ++i;
        }
    }
    if (pictures < kMaxPictures && start < size) DecodeOne(decoder, data + start, size - start);
    return 0;
}

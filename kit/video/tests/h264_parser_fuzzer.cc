// Arbitrary bytes as H.264 Annex B access units: the parser keeps its parameter sets between
// units, so the input is split at every 0xff 0xff pair into several calls.
#include <cstddef>
#include <cstdint>

#include "kit/video/h264_bitstream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webrtc::H264BitstreamParser parser;
    size_t start = 0;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0xff && data[i + 1] == 0xff) {
            parser.ParseBitstream(std::span<const uint8_t>(data + start, i - start));
            start = i + 2;
            ++i;
        }
    }
    if (start <= size) parser.ParseBitstream(std::span<const uint8_t>(data + start, size - start));
    auto qp = parser.GetLastSliceQp();
    if (qp && (*qp < 0 || *qp > 51)) __builtin_trap();
    return 0;
}

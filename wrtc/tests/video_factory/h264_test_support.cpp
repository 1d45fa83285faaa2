/*
 * Loads test data and shapes it for the decoder: whole files as bytes, lists of QP numbers, a
 * stream cut into access units, and bytes wrapped as an encoded image.
 */
#include "h264_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kit/video/h264_common.h"

namespace wrtc::video_factory::test {

std::vector<uint8_t> ReadFixture(const std::string& name) {
    const std::string path = std::string(SONORIX_VIDEO_FIXTURES) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened fails the test with its path, but the function still returns,
    // with no bytes.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int> ReadQps(const std::string& name) {
    std::ifstream in(std::string(SONORIX_VIDEO_FIXTURES) + "/" + name);
    std::vector<int> qps;
    int qp;
    while (in >> qp) qps.push_back(qp);
    return qps;
}

std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    for (const auto& index : webrtc::H264::FindNaluIndices(stream)) {
        if (webrtc::H264::ParseNaluType(stream[index.payload_start_offset]) == webrtc::H264::kAud) {
            starts.push_back(index.start_offset);
        }
    }
    // The end of the stream closes the last unit. With delimiters at 0 and 50 in 80 bytes, the
    // units are 0 to 50 and 50 to 80. Bytes before the first delimiter belong to no unit.
    starts.push_back(stream.size());
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(starts[i]),
                           stream.begin() + static_cast<ptrdiff_t>(starts[i + 1]));
    }
    return units;
}

webrtc::EncodedImage ImageOf(const std::vector<uint8_t>& bytes, uint32_t rtp_timestamp) {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
    image.SetRtpTimestamp(rtp_timestamp);
    return image;
}

}  // namespace wrtc::video_factory::test

/*
 * Declares callbacks that store what an encoder or decoder delivers, plus helpers that load test
 * streams and wrap them for decoding. Tests register a callback, run the codec and then read its
 * public vectors.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/video/video_decoder.h"
#include "kit/video/video_encoder.h"

namespace wrtc::video_factory::test {

// The two vectors grow together, so the info at a position belongs to the image there. The info is
// dereferenced, so it must not be null.
class CollectingEncodeCallback : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& image,
                          const webrtc::CodecSpecificInfo* info) override {
        images.push_back(image);
        infos.push_back(*info);
        return Result(Result::OK);
    }
    std::vector<webrtc::EncodedImage> images;
    std::vector<webrtc::CodecSpecificInfo> infos;
};

// Both overloads add one entry to each vector, which keeps frames and QPs aligned. A frame
// reported without a QP gets an empty one.
class CollectingDecodeCallback : public webrtc::DecodedImageCallback {
public:
    int32_t Decoded(webrtc::VideoFrame& frame) override {
        frames.push_back(frame);
        qps.push_back(std::nullopt);
        return 0;
    }
    void Decoded(webrtc::VideoFrame& frame, std::optional<int32_t>,
                 std::optional<uint8_t> qp) override {
        frames.push_back(frame);
        qps.push_back(qp);
    }
    std::vector<webrtc::VideoFrame> frames;
    std::vector<std::optional<uint8_t>> qps;
};

std::vector<uint8_t> ReadFixture(const std::string& name);
std::vector<int> ReadQps(const std::string& name);
// Access units of an Annex B stream, each starting at its delimiter.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream);
webrtc::EncodedImage ImageOf(const std::vector<uint8_t>& bytes, uint32_t rtp_timestamp = 0);

}  // namespace wrtc::video_factory::test

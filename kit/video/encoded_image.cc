/*
 * Implements reference-counted storage for encoded bytes and the size handling of the images that
 * point to it.
 */
#include "kit/video/encoded_image.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace webrtc {

scoped_refptr<EncodedImageBuffer> EncodedImageBuffer::Create(size_t size) {
    return make_ref_counted<EncodedImageBuffer>(size);
}

scoped_refptr<EncodedImageBuffer> EncodedImageBuffer::Create(const uint8_t* data, size_t size) {
    auto buffer = Create(size);
    // With size 0 nothing is copied, so data may then be null.
    if (size > 0) std::memcpy(buffer->data(), data, size);
    return buffer;
}

EncodedImageBuffer::EncodedImageBuffer(size_t size)
    : bytes_(std::make_unique<uint8_t[]>(size)), size_(size) {}

void EncodedImageBuffer::Shrink(size_t size) {
    // Never grows: after Shrink(40), Shrink(80) leaves 40.
    size_ = std::min(size, size_);
}

EncodedImage::EncodedImage() = default;
EncodedImage::EncodedImage(const EncodedImage&) = default;
EncodedImage& EncodedImage::operator=(const EncodedImage&) = default;
EncodedImage::~EncodedImage() = default;

void EncodedImage::SetEncodedData(scoped_refptr<EncodedImageBufferInterface> data) {
    // Read before the move below, which empties data.
    size_ = data ? data->size() : 0;
    encoded_data_ = std::move(data);
}

void EncodedImage::ClearEncodedData() {
    encoded_data_ = nullptr;
    size_ = 0;
}

void EncodedImage::set_size(size_t size) {
    // Clamped to the buffer: asking for 150 of 100 bytes gives 100, and without a buffer the size
    // is 0.
    size_ = std::min(size, encoded_data_ ? encoded_data_->size() : size_t{0});
}

}  // namespace webrtc

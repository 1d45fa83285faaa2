/*
 * Pairs a shared buffer of encoded bytes with the metadata that travels with one picture. Copying
 * an image copies the metadata and its own size but shares the bytes, so a write through one
 * holder's buffer shows up in all the others. Attaching a buffer resets the used size to the
 * buffer's size, so set_size has to come after SetEncodedData.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/base/ref_count.h"
#include "kit/video/color_space.h"
#include "kit/video/video_frame_type.h"
#include "kit/video/video_rotation.h"

namespace webrtc {

// The bytes of one encoded picture, shared by reference.
class EncodedImageBufferInterface : public RefCountInterface {
public:
    virtual const uint8_t* data() const = 0;
    // Writable even while shared; code that needs private bytes must make its own buffer first.
    virtual uint8_t* data() = 0;
    virtual size_t size() const = 0;

protected:
    // Protected, so holders cannot delete the buffer directly and its lifetime follows the
    // reference count.
    ~EncodedImageBufferInterface() override = default;
};

class EncodedImageBuffer : public EncodedImageBufferInterface {
public:
    // Zero-filled bytes of that size.
    static scoped_refptr<EncodedImageBuffer> Create(size_t size);
    // Copies the bytes; the caller keeps ownership of data.
    static scoped_refptr<EncodedImageBuffer> Create(const uint8_t* data, size_t size);

    const uint8_t* data() const override { return bytes_.get(); }
    uint8_t* data() override { return bytes_.get(); }
    size_t size() const override { return size_; }
    // Shrinks the readable size (the storage stays).
    void Shrink(size_t size);

protected:
    explicit EncodedImageBuffer(size_t size);
    ~EncodedImageBuffer() override = default;

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

// One encoded picture with what the packetizer and decoder need to know about it.
class EncodedImage {
public:
    EncodedImage();
    EncodedImage(const EncodedImage&);
    EncodedImage& operator=(const EncodedImage&);
    ~EncodedImage();

    void SetEncodedData(scoped_refptr<EncodedImageBufferInterface> data);
    // Adds a reference and copies no bytes. The buffer's own size may be larger than the image's
    // size().
    scoped_refptr<EncodedImageBufferInterface> GetEncodedData() const { return encoded_data_; }
    void ClearEncodedData();

    // Null when no buffer is attached, in which case size() is 0.
    const uint8_t* data() const { return encoded_data_ ? encoded_data_->data() : nullptr; }
    // The used part of the buffer; never more than the buffer holds.
    size_t size() const { return size_; }
    void set_size(size_t size);

    uint32_t RtpTimestamp() const { return rtp_timestamp_; }
    void SetRtpTimestamp(uint32_t timestamp) { rtp_timestamp_ = timestamp; }

    // Null when unset. The pointer refers into this image, so it must not outlive the image or be
    // kept across SetColorSpace. The type is written webrtc::ColorSpace because this method's name
    // hides it inside the class.
    const webrtc::ColorSpace* ColorSpace() const { return color_space_ ? &*color_space_ : nullptr; }
    void SetColorSpace(const std::optional<webrtc::ColorSpace>& color_space) {
        color_space_ = color_space;
    }

    // An empty index means not set, which is different from index 0.
    std::optional<int> SimulcastIndex() const { return simulcast_index_; }
    void SetSimulcastIndex(std::optional<int> index) { simulcast_index_ = index; }
    std::optional<int> SpatialIndex() const { return spatial_index_; }
    void SetSpatialIndex(std::optional<int> index) { spatial_index_ = index; }
    std::optional<int> TemporalIndex() const { return temporal_index_; }
    void SetTemporalIndex(std::optional<int> index) { temporal_index_ = index; }

    VideoFrameType FrameType() const { return _frameType; }
    bool IsKey() const { return _frameType == VideoFrameType::kVideoFrameKey; }

    uint32_t _encodedWidth = 0;
    uint32_t _encodedHeight = 0;
    int64_t capture_time_ms_ = 0;
    int64_t ntp_time_ms_ = 0;
    // Delta by default, so IsKey() is false until a key frame is marked.
    VideoFrameType _frameType = VideoFrameType::kVideoFrameDelta;
    VideoRotation rotation_ = kVideoRotation_0;
    // Quantizer of the picture, -1 when unknown.
    int qp_ = -1;

private:
    scoped_refptr<EncodedImageBufferInterface> encoded_data_;
    size_t size_ = 0;
    uint32_t rtp_timestamp_ = 0;
    std::optional<webrtc::ColorSpace> color_space_;
    std::optional<int> simulcast_index_;
    std::optional<int> spatial_index_;
    std::optional<int> temporal_index_;
};

}  // namespace webrtc

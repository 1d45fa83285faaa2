// Custom FFmpeg input over bytes held in memory: parts are demuxed without touching a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVIOContext;

namespace wrtc::interfaces::mtproto {

class AVIOContextImpl {
public:
    explicit AVIOContextImpl(std::vector<uint8_t>&& data);
    ~AVIOContextImpl();
    AVIOContextImpl(const AVIOContextImpl&) = delete;
    AVIOContextImpl& operator=(const AVIOContextImpl&) = delete;

    // Null when FFmpeg could not allocate it.
    AVIOContext* get_context() const { return context; }

    // FFmpeg's read callback: up to `size` bytes, or end-of-file once everything was read.
    static int read(void* opaque, uint8_t* buffer, int size);
    // FFmpeg's seek callback: the size on request, otherwise an absolute position clamped to the
    // data.
    static int64_t seek(void* opaque, int64_t offset, int whence);

private:
    std::vector<uint8_t> data;
    size_t position = 0;
    AVIOContext* context = nullptr;
};

}  // namespace wrtc::interfaces::mtproto

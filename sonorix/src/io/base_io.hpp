#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// FrameData is a header-only record; linking its library would pull the whole media kit in.
#include <wrtc/models/frame.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "media/base_sink.hpp"

namespace sonorix::io {

// One raw frame, owned; its size is its length.
using FrameBuffer = std::vector<uint8_t>;

// One 10 ms PCM frame per remote synchronization source (ssrc), with its size in bytes.
using AudioFrames = std::map<uint32_t, std::pair<std::unique_ptr<uint8_t[]>, size_t>>;

// Common base of every reader and writer, inherited virtually so that an object that both reads
// and writes holds one copy. The sink (not owned) tells the frame format.
class BaseIO {
public:
    BaseIO(const BaseIO&) = delete;
    BaseIO& operator=(const BaseIO&) = delete;
    virtual ~BaseIO();

    // Called once when the input or output ends or fails, on the reader's or writer's thread.
    void on_eof(const std::function<void()>& callback);

protected:
    explicit BaseIO(media::BaseSink* sink);

    media::BaseSink* sink;
    std::atomic<bool> running{false};
    wrtc::utils::synchronized_callback<void()> eofCallback;
};

class BaseReader : public virtual BaseIO {
public:
    using DataCallback = std::function<void(FrameBuffer, wrtc::models::FrameData)>;

    ~BaseReader() override;

    // Starts producing frames; a second call does nothing.
    virtual void open() = 0;
    // Returns whether the value changed. A disabled reader delivers nothing.
    virtual bool set_enabled(bool enabled);
    bool is_enabled() const;

    // Every call hands over one frame of exactly the sink's frame size.
    void on_data(const DataCallback& callback);

protected:
    explicit BaseReader(media::BaseSink* sink);

    wrtc::utils::synchronized_callback<void(FrameBuffer, wrtc::models::FrameData)> dataCallback;
    std::atomic<bool> enabled{true};
};

class BaseWriter : public virtual BaseIO {
public:
    virtual void open() = 0;
    ~BaseWriter() override;

protected:
    explicit BaseWriter(media::BaseSink* sink);
};

class AudioWriter : public BaseWriter {
public:
    // One batch of remote audio: one frame per source, to be mixed into one.
    virtual void send_frames(const AudioFrames& frames) = 0;

protected:
    explicit AudioWriter(media::BaseSink* sink);
};

} // namespace sonorix::io

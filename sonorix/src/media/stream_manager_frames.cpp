// The stream manager's frame paths: captured frames into the streamers (with camera previews for
// the script), the end of a reader's or writer's stream, received media to the writers or the
// script, and frames the script pushes.
#include <string>
#include <utility>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "media/audio_receiver.hpp"
#include "media/base_streamer.hpp"
#include "media/media_description.hpp"
#include "media/stream_manager.hpp"
#include "media/video_receiver.hpp"
#include "media/video_streamer.hpp"

namespace sonorix::media {

namespace {
constexpr const char* kExternalNotInitialized = "External source not initialized";
} // namespace

// Every callback holds a weak reference and does nothing once the manager is gone.

void StreamManager::setup_capture_callbacks(io::BaseReader& reader, Device device, Type type,
                                            bool preview, uint64_t id) {
    // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the manager, so this
    // must not be called from its constructor.
    const std::weak_ptr<StreamManager> weak = shared_from_this();
    // The device, type, preview flag and id are copied in when the callback is installed. A later
    // change of any of them reaches the frames only by installing the callback again.
    reader.on_data([weak, device, type, preview, id](io::FrameBuffer frame,
                                                     wrtc::models::FrameData frameData) {
        if (const auto self = weak.lock()) {
            self->on_captured_frame(device, type, preview, id, std::move(frame), frameData);
        }
    });
    reader.on_eof([weak, device, id] {
        if (const auto self = weak.lock()) {
            self->post_reader_end(device, id);
        }
    });
}

// The end is posted instead of handled in place, because on_writer_end destroys the writer, which
// must not happen inside that writer's own callback. The posted task again holds only a weak
// reference, so a queued end does not keep the manager alive.
void StreamManager::setup_writer_callbacks(io::AudioWriter& writer, Device device, uint64_t id) {
    const std::weak_ptr<StreamManager> weak = shared_from_this();
    writer.on_eof([weak, device, id] {
        if (const auto self = weak.lock()) {
            self->worker.PostTask([weak, device, id] {
                if (const auto manager = weak.lock()) {
                    manager->on_writer_end(device, id);
                }
            });
        }
    });
}

void StreamManager::setup_audio_playback_callbacks(Device device, bool external) {
    // The cast gives null both when the device has no sink yet and when its sink is of another
    // kind; either way nothing is installed. The sink must therefore be made before this is
    // called.
    auto* receiver = dynamic_cast<AudioReceiver*>(find_sink(Mode::PLAYBACK, device));
    if (receiver == nullptr) {
        return;
    }
    const std::weak_ptr<StreamManager> weak = shared_from_this();
    // Whether frames go to a writer or to the script is fixed here by the copied flag, so a device
    // that switches between the two needs its callback installed again.
    receiver->on_frames([weak, device, external](const io::AudioFrames& frames) {
        if (const auto self = weak.lock()) {
            self->on_remote_audio(device, external, frames);
        }
    });
}

void StreamManager::setup_video_playback_callbacks(Device device) {
    auto* receiver = dynamic_cast<VideoReceiver*>(find_sink(Mode::PLAYBACK, device));
    if (receiver == nullptr) {
        return;
    }
    const std::weak_ptr<StreamManager> weak = shared_from_this();
    receiver->on_frame(
        [weak, device](uint32_t ssrc, io::FrameBuffer frame, wrtc::models::FrameData frameData) {
            if (const auto self = weak.lock()) {
                self->on_remote_video(device, ssrc, std::move(frame), frameData);
            }
        });
}

void StreamManager::on_captured_frame(Device device, Type type, bool preview, uint64_t id,
                                      io::FrameBuffer frame, wrtc::models::FrameData frameData) {
    // Filled under the main mutex but delivered after its release: the script's callback may call
    // back into the manager, for instance send_external_frame, which takes the same non-recursive
    // mutex.
    std::vector<wrtc::models::Frame> previews;
    {
        std::lock_guard guard(mutex);
        // A frame of a reader that has been replaced or removed may still arrive while that
        // reader stops; the sink may already have another frame size.
        const auto current = readers.find(device);
        if (current == readers.end() || current->second.id != id) {
            return;
        }
        BaseSink* sink = find_sink(Mode::CAPTURE, device);
        auto* streamer = dynamic_cast<BaseStreamer*>(sink);
        // The null test comes first, so a missing sink is never dereferenced. A buffer that is not
        // exactly one configured frame long is dropped whole, neither padded nor split.
        if (streamer == nullptr || frame.size() != sink->frame_size()) {
            return;
        }
        // The reader's timestamp is replaced by the current time; rotation and size are kept.
        const wrtc::models::FrameData stamped(webrtc::TimeMillis(), frameData.rotation,
                                              frameData.width, frameData.height);
        if (type == Type::VIDEO && preview) {
            // The buffer is passed without a move because send_data below still reads it. The 0
            // fills the place where received frames carry their ssrc.
            previews.emplace_back(0, frame, stamped);
        }
        streamer->send_data(frame.data(), frame.size(), stamped);
    }
    if (!previews.empty()) {
        framesCallback(Mode::CAPTURE, device, previews);
    }
}

// weak_from_this does not throw when the manager is already going away; the task then finds
// nothing to lock and does nothing.
void StreamManager::post_reader_end(Device device, uint64_t id) {
    // Removed on the update thread: a reader is never destroyed on its own thread.
    worker.PostTask([weak = weak_from_this(), device, id] {
        if (const auto self = weak.lock()) {
            self->on_reader_end(device, id);
        }
    });
}

void StreamManager::on_reader_end(Device device, uint64_t id) {
    {
        std::lock_guard operation(operationMutex);
        // A unique_lock and not a lock_guard, since remove_reader may release the main mutex while
        // it destroys the reader. The operation lock stays held throughout, so no other operation
        // can replace the reader meanwhile.
        Lock lock(mutex);
        const auto found = readers.find(device);
        // A reader made since has its own end to report.
        if (found == readers.end() || found->second.id != id) {
            return;
        }
        remove_reader(lock, device);
    }
    // Called with both locks released, so the script may set new sources from within the callback.
    streamEndCallback(get_stream_type(device), device);
}

void StreamManager::on_writer_end(Device device, uint64_t id) {
    // Declared outside the locked block so that the writer is destroyed only after both locks are
    // released; its destruction then holds up neither frames nor other operations.
    std::unique_ptr<io::AudioWriter> ended;
    {
        std::lock_guard operation(operationMutex);
        std::lock_guard guard(mutex);
        const auto found = writers.find(device);
        if (found == writers.end() || found->second.id != id) {
            return;
        }
        // A writer that failed writes no more: the device plays nothing, so it no longer
        // counts as playing.
        ended = take_writer(device);
    }
}

void StreamManager::on_remote_audio(Device device, bool external, const io::AudioFrames& frames) {
    if (!external) {
        // Held across send_frames: the writers change only under this lock, so the writer cannot
        // be destroyed in the middle of the call. Without a writer the frames are dropped.
        std::lock_guard outputs(outputsMutex);
        const auto found = writers.find(device);
        if (found != writers.end()) {
            found->second.writer->send_frames(frames);
        }
        return;
    }
    std::vector<wrtc::models::Frame> list;
    {
        std::lock_guard outputs(outputsMutex);
        if (externalWriters.contains(device)) {
            list.reserve(frames.size());
            for (const auto& [ssrc, frame] : frames) {
                const uint8_t* bytes = frame.first.get();
                // The bytes are copied, so the list owns its data and does not depend on the
                // receiver's buffers.
                list.emplace_back(static_cast<int64_t>(ssrc),
                                  std::vector<uint8_t>(bytes, bytes + frame.second),
                                  wrtc::models::FrameData());
            }
        }
    }
    framesCallback(Mode::PLAYBACK, device, list);
}

void StreamManager::on_remote_video(Device device, uint32_t ssrc, io::FrameBuffer frame,
                                    wrtc::models::FrameData frameData) {
    {
        // The lock covers only the check and is released before the callback, so slow script code
        // does not hold up the other devices' output.
        std::lock_guard outputs(outputsMutex);
        if (!externalWriters.contains(device)) {
            return;
        }
    }
    std::vector<wrtc::models::Frame> list;
    list.emplace_back(static_cast<int64_t>(ssrc), std::move(frame), frameData);
    framesCallback(Mode::PLAYBACK, device, list);
}

void StreamManager::send_external_frame(Device device, const std::vector<uint8_t>& data,
                                        wrtc::models::FrameData frameData) {
    const Type type = get_stream_type(device);
    // Held until send_data returns, so the configuration that the frame is checked against is
    // still the one in force when it is sent.
    std::lock_guard guard(mutex);
    auto* streamer = dynamic_cast<BaseStreamer*>(find_sink(Mode::CAPTURE, device));
    if (!externalReaders.contains(device) || streamer == nullptr) {
        throw InvalidParams(kExternalNotInitialized);
    }
    // For video the length follows from the picture's size: a 640x360 I420 picture takes 230400
    // bytes of luma and twice 57600 of chroma, 345600 in all.
    const uint64_t expected = streamer->frame_bytes(frameData);
    // Tested before the size and length checks, so an empty picture never throws for its
    // dimensions. Empty audio gets no such exception and goes on to the length check.
    if (type == Type::VIDEO && data.empty()) {
        return;  // nothing to show
    }
    if (const auto* video = dynamic_cast<const VideoStreamer*>(streamer)) {
        // Taken and never sent would be worse than refused: the script could not tell.
        const wrtc::models::FrameData sized = video->resolve_size(frameData);
        if (!within_send_limits(sized.width, sized.height)) {
            throw InvalidParams("External video frame of " + std::to_string(sized.width) + "x" +
                                std::to_string(sized.height) + " pixels: each side must be from " +
                                std::to_string(kMinSentVideoExtent) + " to " +
                                std::to_string(kMaxVideoExtent) + " pixels");
        }
    }
    if (data.size() != expected) {
        throw InvalidParams("External frame of " + std::to_string(data.size()) +
                            " bytes does not match the " + std::to_string(expected) +
                            " bytes of one frame");
    }
    // The caller's frame data is passed on unchanged, timestamp included, unlike captured frames,
    // which are stamped on arrival.
    streamer->send_data(data.data(), data.size(), frameData);
}

} // namespace sonorix::media

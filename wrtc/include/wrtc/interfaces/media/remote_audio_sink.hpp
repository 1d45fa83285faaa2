// Where the decoded audio of all remote sources of a connection meets the audio receiver. The
// sink gathers one frame per source into a batch and hands the batch over when it holds as many
// frames as there are sources (sourceCount), so that the receiver sees one frame per source per
// 10 ms period; with a count below 1 each frame is handed over alone.
//
// The receiver owns the sink; connections hold it by weak reference and drop frames once it is
// gone:
//
//   auto sink = std::make_shared<RemoteAudioSink>([](const RemoteAudioSink::Batch& batch) {...});
//   connection->add_incoming_audio_track(sink);   // kept as a weak_ptr
//   sink->add_source();                           // one per incoming audio channel
//
// Frames come from the playout thread and, in broadcast mode, from the stream client's audio
// thread: send_data is serialized by the sink's mutex, held while the callback runs, so the
// callback must not call back into the same sink. The count is only touched atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <wrtc/interfaces/media/remote_media_interface.hpp>
#include <wrtc/models/audio_frame.hpp>

namespace wrtc::interfaces::media {

class RemoteAudioSink final : public RemoteMediaInterface,
                              public std::enable_shared_from_this<RemoteAudioSink> {
public:
    using Batch = std::vector<std::unique_ptr<models::AudioFrame>>;
    using Callback = std::function<void(const Batch&)>;

    // `callback` must be callable: it is called without an emptiness test.
    explicit RemoteAudioSink(const Callback& callback);
    ~RemoteAudioSink() override;

    // Appends the frame to the batch (keeping its own copy of the samples while the frame waits)
    // and hands the batch over once it is complete; the frames are destroyed after the call.
    void send_data(std::unique_ptr<models::AudioFrame> frame);

    void add_source();
    void remove_source();
    void update_audio_source_count(int32_t count);

private:
    std::atomic<int32_t> sourceCount{0};
    Batch batch;
    // Samples of the frames that wait in the batch, one buffer per frame, kept across batches
    // so that a steady stream needs no allocation.
    std::vector<std::vector<int16_t>> samples;
    Callback callback;
    std::mutex mutex;
};

}  // namespace wrtc::interfaces::media

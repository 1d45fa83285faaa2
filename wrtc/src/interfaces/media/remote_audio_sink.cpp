#include <wrtc/interfaces/media/remote_audio_sink.hpp>

#include <cstring>
#include <utility>

namespace wrtc::interfaces::media {

RemoteAudioSink::RemoteAudioSink(const Callback& callback) : callback(callback) {}

RemoteAudioSink::~RemoteAudioSink() = default;

void RemoteAudioSink::send_data(std::unique_ptr<models::AudioFrame> frame) {
    std::lock_guard<std::mutex> lock(mutex);
    batch.push_back(std::move(frame));
    // Compared as signed: a count that removals have driven below zero hands every frame over
    // alone, like 0, instead of letting the batch grow.
    if (static_cast<int64_t>(batch.size()) < sourceCount.load()) {
        // The frame waits beyond the producer's call, whose buffer is only lent: keep a copy.
        models::AudioFrame& waiting = *batch.back();
        if (samples.size() < batch.size()) samples.resize(batch.size());
        std::vector<int16_t>& copy = samples[batch.size() - 1];
        if (waiting.data != nullptr) {
            copy.resize((waiting.size + 1) / sizeof(int16_t));
            std::memcpy(copy.data(), waiting.data, waiting.size);
            waiting.data = copy.data();
        }
        return;
    }
    // The frame that completes the batch is handed over within the producer's call: its samples
    // are still valid and need no copy. The batch is emptied even when the callback throws.
    Batch ready;
    ready.swap(batch);
    callback(ready);
    ready.clear();
    batch.swap(ready);
}

void RemoteAudioSink::add_source() {
    sourceCount.fetch_add(1);
}

void RemoteAudioSink::remove_source() {
    sourceCount.fetch_sub(1);
}

void RemoteAudioSink::update_audio_source_count(int32_t count) {
    sourceCount.store(count);
}

}  // namespace wrtc::interfaces::media

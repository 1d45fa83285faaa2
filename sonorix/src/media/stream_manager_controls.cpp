// The stream manager's controls (pause, resume, mute, unmute), queries (time, status, state,
// devices) and the state event.
#include <vector>

#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>

#include "media/stream_manager.hpp"

namespace sonorix::media {

bool StreamManager::pause() {
    return set_readers_enabled(false);
}

bool StreamManager::resume() {
    return set_readers_enabled(true);
}

bool StreamManager::set_readers_enabled(bool enabled) {
    std::lock_guard operation(operationMutex);
    const auto now = clock.now();
    std::vector<io::BaseReader*> targets;
    {
        std::lock_guard guard(mutex);
        for (const auto& [device, slot] : readers) {
            targets.push_back(slot.reader.get());
        }
    }
    if (targets.empty()) {
        return false;
    }
    // Outside the main mutex: disabling a reader waits for a frame in delivery, which may be
    // waiting for the main mutex. The operation lock keeps the readers alive.
    bool changed = false;
    for (io::BaseReader* reader : targets) {
        if (enabled && !reader->is_enabled()) {
            // Aligned before it is enabled, while no reader thread delivers, so the frames of
            // the pause do not follow in a burst.
            if (auto* paced = dynamic_cast<wrtc::utils::SyncHelper*>(reader)) {
                paced->synchronize_time(now);
            }
        }
        changed = reader->set_enabled(enabled) || changed;
    }
    if (changed) {
        request_state_check();
    }
    return changed;
}

bool StreamManager::mute() {
    return set_audio_tracks_enabled(false);
}

bool StreamManager::unmute() {
    return set_audio_tracks_enabled(true);
}

bool StreamManager::set_audio_tracks_enabled(bool enabled) {
    // The handles' change functions block on the kit's worker thread: they run under the
    // operation lock only, which keeps the handles alive, so frames keep flowing meanwhile.
    std::lock_guard operation(operationMutex);
    bool changed = false;
    for (const auto& [key, track] : tracks) {
        const auto [mode, device] = key;
        if (mode != Mode::PLAYBACK && (device == Device::MICROPHONE || device == Device::SPEAKER)) {
            changed = track->set_enabled(enabled) || changed;
        }
    }
    if (changed) {
        request_state_check();
    }
    return changed;
}

uint64_t StreamManager::time(Mode mode) {
    std::lock_guard guard(mutex);
    uint64_t sum = 0;
    uint64_t count = 0;
    for (const auto& [key, sink] : streams) {
        if (key.first != mode) {
            continue;
        }
        if (const uint64_t seconds = sink->time(); seconds != 0) {
            sum += seconds;
            ++count;
        }
    }
    return count == 0 ? 0 : sum / count;
}

StreamManager::Status StreamManager::status(Mode mode) {
    std::lock_guard guard(mutex);
    if (mode == Mode::PLAYBACK) {
        return writers.empty() ? Status::IDLING : Status::ACTIVE;
    }
    if (readers.empty()) {
        return Status::IDLING;
    }
    if (!initialized) {
        return Status::ACTIVE;
    }
    for (const auto& [device, slot] : readers) {
        if (!slot.reader->is_enabled()) {
            return Status::PAUSED;
        }
    }
    return Status::ACTIVE;
}

MediaState StreamManager::get_state() {
    std::lock_guard guard(mutex);
    return compute_state();
}

MediaState StreamManager::compute_state() const {
    MediaState state;
    for (const auto& [key, track] : tracks) {
        if (key.first == Mode::CAPTURE && !track->enabled()) {
            state.muted = true;
        }
    }
    bool paused = false;
    if (initialized) {
        for (const auto& [device, slot] : readers) {
            paused = paused || !slot.reader->is_enabled();
        }
    }
    state.videoPaused = state.muted || paused;
    state.presentationPaused = state.videoPaused;
    const auto stopped = [this](Device device) {
        return !readers.contains(device) && !externalReaders.contains(device);
    };
    state.videoStopped = stopped(Device::CAMERA);
    state.presentationStopped = stopped(Device::SCREEN);
    return state;
}

bool StreamManager::has_device(Mode mode, Device device) {
    std::lock_guard guard(mutex);
    if (mode == Mode::PLAYBACK) {
        return writers.contains(device) || externalWriters.contains(device);
    }
    return readers.contains(device) || externalReaders.contains(device);
}

bool StreamManager::has_readers() {
    std::lock_guard guard(mutex);
    return !readers.empty() || !externalReaders.empty();
}

void StreamManager::on_stream_end(const StreamEndCallback& callback) {
    streamEndCallback = callback;
}

void StreamManager::on_upgrade(const UpgradeCallback& callback) {
    {
        std::lock_guard state(stateMutex);
        lastState.reset();
    }
    upgradeCallback = callback;
}

void StreamManager::on_frames(const FramesCallback& callback) {
    framesCallback = callback;
}

void StreamManager::request_state_check() {
    // The check runs on the update thread, one at a time, so the events keep their order.
    worker.PostTask([weak = std::weak_ptr<StreamManager>(shared_from_this())] {
        if (const auto self = weak.lock()) {
            self->emit_state_if_changed();
        }
    });
}

void StreamManager::emit_state_if_changed() {
    const MediaState state = get_state();
    {
        std::lock_guard guard(stateMutex);
        if (lastState && *lastState == state) {
            return;
        }
        lastState = state;
    }
    upgradeCallback(state);
}

} // namespace sonorix::media

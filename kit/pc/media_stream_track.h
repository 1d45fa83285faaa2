// What every track has: an id, an enabled switch, and the sinks it registered on its source,
// which it removes from the source when it goes, so a sink is never called through a track that
// no longer exists.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kit/base/scoped_refptr.h"
#include "kit/pc/media_stream_interface.h"

namespace webrtc {

template <typename TrackInterface, typename Source, typename Sink>
class MediaStreamTrack : public TrackInterface {
public:
    std::string id() const override { return id_; }
    bool enabled() const override { return enabled_.load(); }
    bool set_enabled(bool enable) override { return enabled_.exchange(enable) != enable; }
    // Ended once its source has ended.
    MediaStreamTrackInterface::TrackState state() const override {
        return source_ != nullptr && source_->state() == MediaSourceInterface::kEnded
                   ? MediaStreamTrackInterface::kEnded
                   : MediaStreamTrackInterface::kLive;
    }

protected:
    MediaStreamTrack(const std::string& id, const scoped_refptr<Source>& source)
        : id_(id), source_(source) {}
    ~MediaStreamTrack() override = default;

    Source* source() const { return source_.get(); }

    // Registers the sink on the source through `add`, remembering it once.
    template <typename Add>
    void AddTrackSink(Sink* sink, Add&& add) {
        if (sink == nullptr || source_ == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
            sinks_.push_back(sink);
        }
        add(sink);
    }

    // Forgets the sink and removes it from the source through `remove`.
    template <typename Remove>
    void RemoveTrackSink(Sink* sink, Remove&& remove) {
        if (source_ == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(sinks_, sink);
        remove(sink);
    }

    // For the subclass's destructor: removes every sink still registered.
    template <typename Remove>
    void RemoveAllTrackSinks(Remove&& remove) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Sink* sink : sinks_) {
            remove(sink);
        }
        sinks_.clear();
    }

private:
    const std::string id_;
    const scoped_refptr<Source> source_;
    std::atomic<bool> enabled_{true};
    std::mutex mutex_;
    std::vector<Sink*> sinks_;
};

}  // namespace webrtc

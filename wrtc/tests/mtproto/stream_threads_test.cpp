// The stream with its real pacing threads (paced without sleeping) and the host answering from
// inside the request callback, as a script host may: playback, close and release while playing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>

#include "broadcast_fixtures.hpp"
#include "stream_harness.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using Status = models::MediaSegment::Part::Status;
using testing::BroadcastFixtures;

class MTProtoStreamThreads : public ::testing::Test {
protected:
    MTProtoStreamThreads() {
        (void)BroadcastFixtures::get();
        thread->Start();
    }

    // A connected group stream whose parts are all answered with the tone at once.
    std::shared_ptr<MTProtoStream> start() {
        auto stream = std::make_shared<MTProtoStream>(*thread, false, RenderPacing{&pacing, false});
        install(stream);
        stream->enable_audio_incoming(true);
        stream->connect();
        return stream;
    }

    // The host's side: every part answered at once, every frame counted.
    void install(const std::shared_ptr<MTProtoStream>& stream) {
        std::weak_ptr<MTProtoStream> weak = stream;
        auto life = std::make_shared<int>(0);
        alive = life;
        stream->on_request_broadcast_part([weak, life](models::SegmentPartRequest request) {
            if (auto self = weak.lock()) {
                self->send_broadcast_part(request.segmentId, request.partId, Status::Success, false,
                                          BroadcastFixtures::get().tone);
            }
            return true;
        });
        stream->on_audio_frame([this](std::unique_ptr<models::AudioFrame> frame) {
            std::lock_guard lock(mutex);
            ++frames;
            if (frame->ssrc != BroadcastFixtures::kToneSsrc || frame->size != 960) ++badFrames;
            changed.notify_all();
        });
    }

    // Waits (bounded) until `count` frames have come.
    bool wait_for(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return frames >= count; });
    }

    // Waits (bounded) until the stream is gone: a loop calling into it when its owner lets go
    // keeps it to the end of that call. The stream's references end before its destructor
    // runs, so "gone" is when the callback it holds (and `life` in it) is freed, which is after
    // the destructor left the loops to the stream's thread; that thread is then flushed.
    bool gone(const std::weak_ptr<MTProtoStream>& weak, const std::weak_ptr<int>& life) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!life.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread->BlockingCall([] {});
        return weak.expired() && life.expired();
    }

    size_t count() {
        std::lock_guard lock(mutex);
        return frames;
    }

    testing::FastPacing pacing;
    std::unique_ptr<utils::SafeThread> thread = utils::SafeThread::Create();
    std::mutex mutex;
    std::condition_variable changed;
    size_t frames = 0;
    size_t badFrames = 0;
    std::weak_ptr<int> alive;  // held by the part callback of the stream installed last
};

TEST_F(MTProtoStreamThreads, PlaysUntilClosedAndAgainAfterConnect) {
    auto stream = start();
    ASSERT_TRUE(wait_for(500));
    stream->close();
    const size_t atClose = count();
    thread->BlockingCall([] {});
    EXPECT_EQ(count(), atClose) << "no frame after close";
    EXPECT_EQ(badFrames, 0u);
    install(stream);
    stream->connect();
    EXPECT_TRUE(wait_for(atClose + 100));
    stream->close();
}

// A picture handed out under the stream's shared lock takes long (as decoding a large one may):
// the sound goes on meanwhile, in real time, its loop does not wait for the lock to plan. The
// first picture comes at the start of a segment, so half a second of it is well within.
TEST_F(MTProtoStreamThreads, SoundGoesOnWhileAPictureTakesLong) {
    testing::SlowPicture picture;
    std::atomic<bool> held{false};
    auto stream = std::make_shared<MTProtoStream>(*thread, false);
    install(stream);
    stream->on_request_broadcast_part([weak = std::weak_ptr(stream)](models::SegmentPartRequest r) {
        if (auto self = weak.lock()) {
            const auto& fixtures = BroadcastFixtures::get();
            self->send_broadcast_part(r.segmentId, r.partId, Status::Success, r.qualityUpdate,
                                      r.channelId == 0 ? fixtures.tone : fixtures.camVideo);
        }
        return true;
    });
    stream->on_video_frame([&](uint32_t, bool, std::unique_ptr<webrtc::VideoFrame>) {
        if (!held.exchange(true)) picture.decode();
    });
    // Ends the long picture before the stream closes, whatever the test found.
    const testing::AtExit release([&] { picture.release(); });
    stream->add_incoming_video("cam", 5, false);
    stream->enable_video_incoming(true, false);
    stream->enable_audio_incoming(true);
    stream->connect();
    ASSERT_TRUE(picture.wait_decoding());
    // The picture lasts until it is released: a sound that waited for it would not come at all.
    EXPECT_TRUE(wait_for(count() + 50)) << "the sound waited for the picture";
    picture.release();
    stream->close();
    EXPECT_EQ(badFrames, 0u);
}

TEST_F(MTProtoStreamThreads, ReleasedWhilePlaying) {
    auto stream = start();
    ASSERT_TRUE(wait_for(200));
    const std::weak_ptr<MTProtoStream> weak = stream;
    stream.reset();
    // Answers and re-checks still queued find the stream gone.
    EXPECT_TRUE(gone(weak, alive));
}

TEST_F(MTProtoStreamThreads, ClosedOrLetGoByTheHostFromInsideItsOwnPartRequest) {
    // The host keeps the stream only through what it locks inside the request: when its owner
    // lets go there, the last reference ends on the stream's own playback loop; a host that
    // closes it there first stops that loop from inside itself.
    for (const bool closes : {false, true}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(::testing::Message() << (closes ? "closed, " : "") << "round " << round);
            auto owner =
                std::make_shared<MTProtoStream>(*thread, false, RenderPacing{&pacing, false});
            const std::weak_ptr<MTProtoStream> weak = owner;
            std::mutex ownerMutex;
            auto life = std::make_shared<int>(0);
            const std::weak_ptr<int> held = life;
            owner->on_request_broadcast_part([&, weak, life](models::SegmentPartRequest request) {
                if (auto self = weak.lock()) {
                    self->send_broadcast_part(request.segmentId, request.partId, Status::Success,
                                              false, BroadcastFixtures::get().tone);
                    if (closes) self->close();
                    std::lock_guard lock(ownerMutex);
                    owner.reset();
                }
                return true;
            });
            owner->enable_audio_incoming(true);
            owner->connect();
            life.reset();
            ASSERT_TRUE(gone(weak, held)) << "the stream was never let go";
        }
    }
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto

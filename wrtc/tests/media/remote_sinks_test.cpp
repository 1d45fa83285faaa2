/*
 * Checks the path of received media from the kit to a receiver's callback. The raw sinks take the
 * kit's audio and video, tag them with an SSRC and pass them to a function, which forward_to can
 * build from a weak pointer to a remote sink. The remote audio sink gathers frames into batches by
 * a source count that may change at any time, while video goes on frame by frame. Audio samples
 * are lent along this path, so much of the checking is about who may still read them, and when.
 */
#include <wrtc/interfaces/media/raw_audio_sink.hpp>
#include <wrtc/interfaces/media/raw_video_sink.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_sink_forwarding.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/video/i420_buffer.h"

namespace wrtc::interfaces::media {
namespace {

using Batches = std::vector<std::vector<uint32_t>>;

// What a receiver keeps of one batch: the SSRCs in order, and the first sample of each frame.
struct BatchRecorder {
    // One entry per callback, so the borders between batches are visible and not just the order of
    // the frames.
    Batches ssrcs;
    std::vector<std::vector<int16_t>> firstSamples;

    // The returned function refers to this recorder, which must therefore stay in place and
    // outlive the sink that holds the function.
    RemoteAudioSink::Callback callback() {
        return [this](const RemoteAudioSink::Batch& batch) {
            ssrcs.emplace_back();
            firstSamples.emplace_back();
            for (const auto& frame : batch) {
                ssrcs.back().push_back(frame->ssrc);
                firstSamples.back().push_back(frame->size > 0 ? frame->data[0] : int16_t{-1});
            }
        };
    }
};

// One 10 ms mono frame at 48 kHz, its samples lent from `buffer`.
std::unique_ptr<models::AudioFrame> FrameOf(uint32_t ssrc, const std::vector<int16_t>& buffer) {
    auto frame = std::make_unique<models::AudioFrame>(ssrc);
    // Only the address is stored: the buffer must stay valid and unchanged until the sink has
    // either handed the frame over or made its own copy.
    frame->data = buffer.data();
    // The size is in bytes, not samples: 480 samples give 960.
    frame->size = buffer.size() * sizeof(int16_t);
    frame->sampleRate = 48000;
    frame->channels = 1;
    return frame;
}

// One scripted call on the sink. Adding and removing a source ignore the value.
struct Step {
    enum Kind { kFrame, kSetCount, kAdd, kRemove } kind;
    int32_t value = 0;  // the SSRC of a frame, or the count to set
};

// The expected list holds only batches that were handed over, so a frame still waiting when the
// steps end must be missing from it.
struct BatchCase {
    const char* name;
    std::vector<Step> steps;
    Batches expected;
};

Step Frame(uint32_t ssrc) {
    return {Step::kFrame, static_cast<int32_t>(ssrc)};
}
Step SetCount(int32_t count) {
    return {Step::kSetCount, count};
}
Step Add() {
    return {Step::kAdd};
}
Step Remove() {
    return {Step::kRemove};
}

TEST(RemoteAudioSinkTest, BatchesHoldOneFramePerSource) {
    // The count in force when a frame arrives decides, and changing it hands nothing over: lowered
    // from 3 to 1 with frames 1 and 2 waiting, the batch leaves with frame 3. The count may also
    // fall below zero: from 0, two removals give -2 and three additions bring it back to 1, so
    // frames 3 and 4 still go alone. Were it held at 0, the additions would make it 3 and both
    // frames would wait.
    const BatchCase cases[] = {
        {"count 0: every frame alone", {Frame(1), Frame(2), Frame(1)}, {{1}, {2}, {1}}},
        {"count 3: one hand-over per three frames, then an empty batch",
         {SetCount(3), Frame(1), Frame(2), Frame(3), Frame(1), Frame(2), Frame(3), Frame(1)},
         {{1, 2, 3}, {1, 2, 3}}},
        {"raised from 2 to 3 while one frame waits",
         {SetCount(2), Frame(1), SetCount(3), Frame(2), Frame(3)},
         {{1, 2, 3}}},
        {"lowered from 3 to 1 while two frames wait",
         {SetCount(3), Frame(1), Frame(2), SetCount(1), Frame(3), Frame(4)},
         {{1, 2, 3}, {4}}},
        {"added and removed sources",
         {Add(), Add(), Frame(1), Frame(2), Remove(), Frame(3), Add(), Add(), Frame(4), Frame(5),
          Frame(6)},
         {{1, 2}, {3}, {4, 5, 6}}},
        {"removals beyond zero hand every frame over alone",
         {Add(), SetCount(0), Remove(), Remove(), Frame(1), Frame(2), Add(), Add(), Add(), Frame(3),
          Frame(4)},
         {{1}, {2}, {3}, {4}}},
        {"a count reset to 0 releases nothing by itself",
         {SetCount(2), Frame(1), SetCount(0), Frame(2), Frame(3)},
         {{1, 2}, {3}}},
    };
    const std::vector<int16_t> samples(480, 7);
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        BatchRecorder recorder;
        // Every case gets a new sink, as a count or a waiting frame left by one case would shift
        // the batches of the next.
        const auto sink = std::make_shared<RemoteAudioSink>(recorder.callback());
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::kFrame:
                    sink->send_data(FrameOf(static_cast<uint32_t>(step.value), samples));
                    break;
                case Step::kSetCount:
                    sink->update_audio_source_count(step.value);
                    break;
                case Step::kAdd:
                    sink->add_source();
                    break;
                case Step::kRemove:
                    sink->remove_source();
                    break;
            }
        }
        EXPECT_EQ(recorder.ssrcs, c.expected);
    }
}

TEST(RemoteAudioSinkTest, WaitingFramesKeepTheSamplesTheyArrivedWith) {
    BatchRecorder recorder;
    std::vector<std::vector<int16_t>> handed;
    std::vector<size_t> sizes;
    const auto sink = std::make_shared<RemoteAudioSink>([&](const RemoteAudioSink::Batch& batch) {
        recorder.callback()(batch);
        for (const auto& frame : batch) {
            // The samples are copied inside the callback, since the frames belong to the batch and
            // are only lent to the receiver.
            handed.emplace_back(frame->data, frame->data + frame->size / sizeof(int16_t));
            sizes.push_back(frame->size);
            EXPECT_EQ(frame->sampleRate, 48000u);
            EXPECT_EQ(frame->channels, 1u);
        }
    });
    // With a count of 3 the first two frames of each round have to wait while the producer's
    // buffer is already being overwritten.
    sink->update_audio_source_count(3);
    // The producer reuses one buffer for every frame, as the playout thread does.
    std::vector<int16_t> buffer(480);
    for (int round = 0; round < 2; ++round) {
        for (uint32_t ssrc = 1; ssrc <= 3; ++ssrc) {
            // Each frame is a ramp with its own start, for example 100 x 1 + 10 x 2 = 120 for SSRC
            // 2 in the second round, so mixed-up frames cannot look alike.
            std::iota(buffer.begin(), buffer.end(), static_cast<int16_t>(100 * round + 10 * ssrc));
            sink->send_data(FrameOf(ssrc, buffer));
            // Overwrites the samples as soon as send_data returns. A waiting frame that still
            // pointed here would be handed over full of -5.
            std::fill(buffer.begin(), buffer.end(), int16_t{-5});
        }
    }
    ASSERT_EQ(recorder.ssrcs, (Batches{{1, 2, 3}, {1, 2, 3}}));
    ASSERT_EQ(handed.size(), 6u);
    for (size_t i = 0; i < handed.size(); ++i) {
        // Works the start value back from the position: for i = 4 the round is 4 / 3 = 1 and the
        // SSRC is 4 % 3 + 1 = 2, which gives 120.
        const auto first = static_cast<int16_t>(100 * (i / 3) + 10 * (i % 3 + 1));
        std::vector<int16_t> expected(480);
        std::iota(expected.begin(), expected.end(), first);
        EXPECT_EQ(handed[i], expected) << "frame " << i;
        EXPECT_EQ(sizes[i], 960u);
    }
}

TEST(RemoteAudioSinkTest, ConcurrentProducersNeverMergeMoreThanTheCount) {
    // Filled without a lock by whichever producer completes a batch, so the test depends on the
    // sink running its callback on one thread at a time. It is read only after all threads have
    // been joined.
    std::vector<size_t> batchSizes;
    const auto sink = std::make_shared<RemoteAudioSink>(
        [&](const RemoteAudioSink::Batch& batch) { batchSizes.push_back(batch.size()); });
    // The count moves between 2 and 3 while the other thread adds and removes a source. Adding
    // comes first, so it never drops below 2.
    sink->update_audio_source_count(2);
    constexpr int kFrames = 2000;
    std::atomic<bool> done{false};
    auto produce = [&](uint32_t ssrc) {
        const std::vector<int16_t> samples(480, static_cast<int16_t>(ssrc));
        for (int i = 0; i < kFrames; ++i) sink->send_data(FrameOf(ssrc, samples));
    };
    std::thread counter([&] {
        // A channel comes and goes on the connection's thread meanwhile.
        while (!done.load()) {
            sink->add_source();
            sink->remove_source();
        }
    });
    std::thread a(produce, 1);
    std::thread b(produce, 2);
    a.join();
    b.join();
    // Set only after both producers are done, so that the count keeps changing for as long as
    // frames arrive.
    done = true;
    counter.join();
    const size_t handed = std::accumulate(batchSizes.begin(), batchSizes.end(), size_t{0});
    // A batch that needs three frames can leave two behind. The subtraction is unsigned, so
    // handing over more than the 4000 frames sent would wrap to a huge number and fail as well.
    EXPECT_LE(2 * kFrames - handed, 2u) << "at most the last, unfinished batch waits";
    for (size_t size : batchSizes) {
        EXPECT_GE(size, 2u);
        // Three is possible even with the count back at 2: two frames may wait under a count of 3,
        // and the next arrival takes them all along.
        EXPECT_LE(size, 3u);
    }
}

TEST(RawAudioSinkTest, WrapsTheKitsSamplesWithoutCopying) {
    RawAudioSink sink;
    const std::vector<int16_t> samples(480 * 2, 3);
    // No callback yet: dropped.
    sink.OnData(webrtc::AudioSinkInterface::Data(samples.data(), 480, 48000, 2, 1234));

    std::vector<std::unique_ptr<models::AudioFrame>> frames;
    sink.set_remote_audio_sink(0xdeadbeef, [&](std::unique_ptr<models::AudioFrame> frame) {
        frames.push_back(std::move(frame));
    });
    // The kit gives samples per channel, so the frame's byte size has to include the channels: 480
    // x 2 channels x 2 bytes = 1920.
    sink.OnData(webrtc::AudioSinkInterface::Data(samples.data(), 480, 48000, 2, 1234));
    sink.OnData(webrtc::AudioSinkInterface::Data(samples.data(), 160, 16000, 1, 99));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->ssrc, 0xdeadbeefu);
    // The frame points into the kit's own samples. Whoever keeps it beyond the callback needs a
    // copy, which the batching sink makes for waiting frames.
    EXPECT_EQ(frames[0]->data, samples.data());
    EXPECT_EQ(frames[0]->size, 480u * 2 * 2);
    EXPECT_EQ(frames[0]->sampleRate, 48000u);
    EXPECT_EQ(frames[0]->channels, 2u);
    EXPECT_EQ(frames[1]->size, 160u * 2);
    EXPECT_EQ(frames[1]->sampleRate, 16000u);
    EXPECT_EQ(frames[1]->channels, 1u);

    // A later callback replaces the first one, with its own SSRC.
    int replaced = 0;
    sink.set_remote_audio_sink(7, [&](std::unique_ptr<models::AudioFrame> frame) {
        EXPECT_EQ(frame->ssrc, 7u);
        ++replaced;
    });
    sink.OnData(webrtc::AudioSinkInterface::Data(samples.data(), 480, 48000, 2, 0));
    EXPECT_EQ(replaced, 1);
    // Still two: the replaced callback no longer receives anything.
    EXPECT_EQ(frames.size(), 2u);
}

// Time, RTP stamp and rotation are all set to values other than zero, so a field lost in copying
// would show. Each call allocates a new picture.
webrtc::VideoFrame TestFrame() {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(webrtc::I420Buffer::Create(64, 48))
        .set_timestamp_us(123456789)
        .set_rtp_timestamp(9000)
        .set_rotation(webrtc::kVideoRotation_90)
        .build();
}

TEST(RawVideoSinkTest, PassesCopiesThatShareThePicture) {
    RawVideoSink sink;
    const webrtc::VideoFrame frame = TestFrame();
    sink.OnFrame(frame);  // no callback: dropped

    std::vector<std::pair<uint32_t, std::unique_ptr<webrtc::VideoFrame>>> received;
    sink.set_remote_video_sink(42, [&](uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame> copy) {
        received.emplace_back(ssrc, std::move(copy));
    });
    sink.OnFrame(frame);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, 42u);
    const webrtc::VideoFrame& copy = *received[0].second;
    // Both frames refer to the same reference-counted buffer, so a copy costs no pixels, but a
    // change to the picture would be seen through either.
    EXPECT_EQ(copy.video_frame_buffer().get(), frame.video_frame_buffer().get());
    EXPECT_EQ(copy.timestamp_us(), 123456789);
    EXPECT_EQ(copy.rtp_timestamp(), 9000u);
    EXPECT_EQ(copy.rotation(), webrtc::kVideoRotation_90);
}

TEST(RemoteSinkForwardingTest, FramesStopOnceTheReceiverReleasesItsSink) {
    int batches = 0;
    auto audio =
        std::make_shared<RemoteAudioSink>([&](const RemoteAudioSink::Batch&) { ++batches; });
    int frames = 0;
    auto video = std::make_shared<RemoteVideoSink>(
        [&](uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame> frame) {
            EXPECT_EQ(ssrc, 5u);
            EXPECT_NE(frame, nullptr);
            ++frames;
        });

    RawAudioSink rawAudio;
    // Only a weak pointer is passed on, so the test remains the sole owner and the reset below
    // really destroys the sink while the raw sink still holds its function.
    rawAudio.set_remote_audio_sink(5, forward_to(std::weak_ptr<RemoteAudioSink>(audio)));
    RawVideoSink rawVideo;
    rawVideo.set_remote_video_sink(5, forward_to(std::weak_ptr<RemoteVideoSink>(video)));

    const std::vector<int16_t> samples(480, 1);
    const webrtc::AudioSinkInterface::Data data(samples.data(), 480, 48000, 1, 0);
    rawAudio.OnData(data);
    rawVideo.OnFrame(TestFrame());
    // No count has been set yet, so the single frame is handed over at once as a batch of its own.
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(frames, 1);

    // A frame waiting in an unfinished batch goes with the sink, never to the receiver.
    audio->update_audio_source_count(2);
    // The first of two needed frames: it is waiting in the sink at the moment the receiver lets
    // go.
    rawAudio.OnData(data);
    audio.reset();
    video.reset();
    // The raw sinks are still fed as before. Their functions now find the weak pointers expired
    // and have to drop the frames quietly.
    for (int i = 0; i < 3; ++i) {
        rawAudio.OnData(data);
        rawVideo.OnFrame(TestFrame());
    }
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace wrtc::interfaces::media

// Local sources and tracks: the streamers' media reach the sink that a connection attaches to a
// track, with the capture time and rotation; track handles switch their channel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wrtc/interfaces/media/local_video_adapter.hpp>
#include <wrtc/interfaces/media/rtc_audio_source.hpp>
#include <wrtc/interfaces/media/rtc_video_source.hpp>
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>

#include "kit/audio/audio_track_sink.h"
#include "kit/base/fake_clock.h"
#include "kit/pc/media_stream_interface.h"
#include "kit/video/i420_buffer.h"

namespace wrtc::interfaces::media {
namespace {

// Keeps the arguments of the last block and counts the blocks. Only the pointer is stored, not the
// samples, so a test can compare addresses but must keep the PCM buffer alive. Apart from the
// counter no field is synchronised, so blocks have to arrive on the thread that reads the results.
class AudioRecorder : public webrtc::AudioTrackSinkInterface {
public:
    void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                size_t number_of_channels, size_t number_of_frames,
                std::optional<int64_t> capture_ms) override {
        data = audio_data;
        bits = bits_per_sample;
        rate = sample_rate;
        channels = number_of_channels;
        frames = number_of_frames;
        captureMs = capture_ms;
        ++calls;
    }
    const void* data = nullptr;
    int bits = 0;
    int rate = 0;
    size_t channels = 0;
    size_t frames = 0;
    std::optional<int64_t> captureMs;
    std::atomic<int> calls{0};
};

// Stores every frame in order of arrival. The mutex is there because one test delivers frames from
// a producer thread while the test thread polls.
class FrameRecorder : public webrtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    }
    // Returns a copy made under the lock, so the caller can walk through it while further frames
    // are being appended.
    std::vector<webrtc::VideoFrame> taken() {
        std::lock_guard lock(mutex);
        return frames;
    }

private:
    std::mutex mutex;
    std::vector<webrtc::VideoFrame> frames;
};

// Yields null when the track is not an audio one, which the tests use to check the kind. The
// pointer is borrowed: the caller's reference must keep the track alive.
webrtc::AudioTrackInterface* as_audio(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& t) {
    return dynamic_cast<webrtc::AudioTrackInterface*>(t.get());
}

webrtc::VideoTrackInterface* as_video(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& t) {
    return dynamic_cast<webrtc::VideoTrackInterface*>(t.get());
}

TEST(RTCAudioSourceTest, BlocksReachTheAttachedSinkUncopiedWithTheCaptureTime) {
    RTCAudioSource source;
    // 480 frames x 2 channels x 2 bytes per sample = 1920 bytes.
    const std::vector<uint8_t> pcm(1920, 7);
    models::RTCOnDataEvent event(pcm.data(), 480);
    event.sampleRate = 48000;
    event.channelCount = 2;

    // Before any track is attached the block goes nowhere.
    source.on_data(event, models::FrameData(5, webrtc::kVideoRotation_0, 0, 0));

    const auto track = source.create_track();
    ASSERT_NE(as_audio(track), nullptr);
    EXPECT_EQ(track->kind(), "audio");
    AudioRecorder sink;
    as_audio(track)->AddSink(&sink);
    source.on_data(event, models::FrameData(0, webrtc::kVideoRotation_0, 0, 0));
    // A count of 1 also shows that the block sent before the track existed was dropped and not
    // queued for the first sink.
    ASSERT_EQ(sink.calls, 1);
    // The same address means that the block was passed through without a copy, so a sink may rely
    // on the samples only as long as the producer keeps them.
    EXPECT_EQ(sink.data, pcm.data());
    EXPECT_EQ(sink.bits, 16);
    EXPECT_EQ(sink.rate, 48000);
    EXPECT_EQ(sink.channels, 2u);
    EXPECT_EQ(sink.frames, 480u);
    // Present even when it is 0.
    EXPECT_EQ(sink.captureMs, std::optional<int64_t>(0));

    source.on_data(event, models::FrameData(1234, webrtc::kVideoRotation_0, 0, 0));
    EXPECT_EQ(sink.captureMs, std::optional<int64_t>(1234));

    as_audio(track)->RemoveSink(&sink);
    source.on_data(event, models::FrameData());
    // Still the two blocks from before the removal: the third one found no sink.
    EXPECT_EQ(sink.calls, 2);
}

TEST(RTCAudioSourceTest, TracksShareTheSourceAndARemovedSinkLeavesTheNewerOne) {
    RTCAudioSource source;
    const auto first = source.create_track();
    const auto second = source.create_track();
    EXPECT_NE(first->id(), second->id());
    // Both handles lead to one source object, which is why a sink added through the second track
    // affects the one added through the first.
    EXPECT_EQ(as_audio(first)->GetSource(), as_audio(second)->GetSource());

    AudioRecorder oldSink;
    AudioRecorder newSink;
    as_audio(first)->AddSink(&oldSink);
    // The source holds one sink: the newer connection's replaces the older one's...
    as_audio(second)->AddSink(&newSink);
    // ...and the older connection detaching late must not take it away.
    as_audio(first)->RemoveSink(&oldSink);
    const std::vector<uint8_t> pcm(320, 1);
    source.on_data(models::RTCOnDataEvent(pcm.data(), 160), models::FrameData());
    // The older sink was replaced before any block was sent, so it has seen none, while the newer
    // one survives the removal of a sink that is no longer registered.
    EXPECT_EQ(oldSink.calls, 0);
    EXPECT_EQ(newSink.calls, 1);
}

TEST(RTCVideoSourceTest, APictureReachesTheTrackSinkWithTimeRotationAndPixels) {
    webrtc::ScopedFakeClock clock;
    // The frame's time is checked exactly, so the clock has to be fixed before the first frame is
    // pushed: 20,000 ms here is the 20,000,000 us expected below.
    clock.SetTime(webrtc::Timestamp::Millis(20'000));
    RTCVideoSource source;
    const auto track = source.create_track();
    ASSERT_NE(as_video(track), nullptr);
    EXPECT_EQ(track->kind(), "video");
    EXPECT_EQ(as_video(track)->GetSource()->is_screencast(), false);
    // The optional must hold a value: an explicit false, not an absent preference.
    EXPECT_EQ(as_video(track)->GetSource()->needs_denoising(), std::optional<bool>(false));
    FrameRecorder sink;
    as_video(track)->AddOrUpdateSink(&sink, webrtc::VideoSinkWants());

    // 3 x 3: 9 luma bytes, 2 x 2 chroma samples per plane.
    std::vector<uint8_t> bytes(models::I420ImageData::frame_size(3, 3));
    // Each byte holds its position plus one, from 1 to 17, so a pixel read back tells which plane
    // and offset it came from.
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i + 1);
    }
    source.on_frame(models::I420ImageData(3, 3, bytes.data(), bytes.size()),
                    models::FrameData(4567, webrtc::kVideoRotation_90, 640, 480));
    const auto frames = sink.taken();
    ASSERT_EQ(frames.size(), 1u);
    const webrtc::VideoFrame& frame = frames[0];
    EXPECT_EQ(frame.rotation(), webrtc::kVideoRotation_90);
    // The stamp's clock is not the sender's: the first frame is placed at its arrival.
    EXPECT_EQ(frame.timestamp_us(), 20'000'000);
    EXPECT_EQ(frame.rtp_timestamp(), 0u);
    // The picture's own size: the frame data's is not read here.
    EXPECT_EQ(frame.width(), 3);
    EXPECT_EQ(frame.height(), 3);
    const auto i420 = frame.video_frame_buffer()->ToI420();
    // Third row, third column of luma: offset 8 in the input, value 9. Rows are stepped by the
    // buffer's stride, which need not equal the width.
    EXPECT_EQ(i420->DataY()[i420->StrideY() * 2 + 2], 9);
    // The U plane starts right after the 9 luma bytes, so its first value is 10.
    EXPECT_EQ(i420->DataU()[0], 10);
    // The V plane starts at offset 9 + 4 = 13. Its second row, second column is offset 16, the
    // last input byte, with value 17.
    EXPECT_EQ(i420->DataV()[i420->StrideV() + 1], 17);
}

TEST(RTCVideoSourceTest, FramesOfAnotherSourceStartATimeLineOfTheirOwn) {
    webrtc::ScopedFakeClock clock;
    clock.SetTime(webrtc::Timestamp::Millis(20'000));
    RTCVideoSource source;
    const auto track = source.create_track();
    FrameRecorder sink;
    as_video(track)->AddOrUpdateSink(&sink, webrtc::VideoSinkWants());
    const std::vector<uint8_t> bytes(models::I420ImageData::frame_size(2, 2), 0);
    // Pushes the same black-box picture each time, since only the stamp matters to this test.
    const auto push = [&](int64_t stamp) {
        source.on_frame(models::I420ImageData(2, 2, bytes.data(), bytes.size()),
                        models::FrameData(stamp, webrtc::kVideoRotation_0, 2, 2));
    };
    // The first frame ties stamp 1,000 to the arrival at 20,000 ms, an offset of 19,000 ms for the
    // stamps that follow.
    push(1'000);
    clock.AdvanceTime(webrtc::TimeDelta::Millis(100));
    push(1'033);  // 67 ms late
    // Without the restart the next stamp would still use the old offset and land at 1,066 + 19,000
    // = 20,066 ms instead of 20,100.
    source.restart_timeline();
    push(1'066);  // the same clock, but another source: placed at its arrival
    std::vector<int64_t> times;
    for (const auto& frame : sink.taken()) {
        times.push_back(frame.timestamp_us() / 1000);
    }
    // The second frame keeps the sender's spacing of 33 ms although it arrived after 100 ms.
    EXPECT_EQ(times, (std::vector<int64_t>{20'000, 20'033, 20'100}));
}

TEST(RTCVideoSourceTest, TracksAreMadeFromSeveralThreadsWithDistinctLabels) {
    RTCVideoSource video;
    RTCAudioSource audio;
    std::mutex mutex;
    // One set for both kinds, so an audio label that equals a video label would also lower the
    // final count.
    std::set<std::string> labels;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const auto a = audio.create_track();
                const auto v = video.create_track();
                // Taken only after both tracks are made, so that the create_track calls of
                // different threads can really overlap. The lock guards the set alone.
                std::lock_guard lock(mutex);
                labels.insert(a->id());
                labels.insert(v->id());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads x 20 rounds x 2 tracks = 160, reached only if no label repeats.
    EXPECT_EQ(labels.size(), 160u);
}

TEST(MediaTrackInterfaceTest, RunsTheChangeFunctionEveryTimeAndReportsChanges) {
    // Declared before the handle, whose function refers to it, so that it outlives the handle.
    std::vector<bool> calls;
    tracks::MediaTrackInterface handle([&calls](bool value) { calls.push_back(value); });
    struct Step {
        bool value;
        bool changed;
        bool enabledAfter;
    };
    // The first step shows that a handle starts enabled: setting true reports no change. The third
    // does the same for a repeated false.
    const Step steps[] = {
        {true, false, true}, {false, true, false}, {false, false, false}, {true, true, true}};
    for (const Step& step : steps) {
        EXPECT_EQ(handle.set_enabled(step.value), step.changed);
        EXPECT_EQ(handle.enabled(), step.enabledAfter);
    }
    // Four calls for two real changes: the function runs for repeated values too, so it has to
    // tolerate them.
    EXPECT_EQ(calls, (std::vector<bool>{true, false, false, true}));
}

// The width serves as the frame's identity, which lets a test tell by size which frames reached
// which sink.
webrtc::VideoFrame tiny_frame(int width) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(webrtc::I420Buffer::Create(width, 2))
        .build();
}

TEST(LocalVideoAdapterTest, HoldsOneSinkAndOnlyItCanBeRemoved) {
    LocalVideoAdapter adapter;
    FrameRecorder first;
    FrameRecorder second;
    adapter.OnFrame(tiny_frame(2));  // no sink: dropped
    adapter.AddOrUpdateSink(&first, webrtc::VideoSinkWants());
    adapter.OnFrame(tiny_frame(4));
    adapter.AddOrUpdateSink(&second, webrtc::VideoSinkWants());  // replaces the first
    adapter.OnFrame(tiny_frame(6));
    adapter.RemoveSink(&first);  // not the registered one: nothing changes
    adapter.OnFrame(tiny_frame(8));
    adapter.RemoveSink(&second);
    adapter.OnFrame(tiny_frame(10));
    const auto widths = [](FrameRecorder& recorder) {
        std::vector<int> out;
        for (const auto& frame : recorder.taken()) {
            out.push_back(frame.width());
        }
        return out;
    };
    // Width 4 is the only frame sent while the first sink was registered. Widths 2 and 10 appear
    // in neither list because no sink was present.
    EXPECT_EQ(widths(first), (std::vector<int>{4}));
    EXPECT_EQ(widths(second), (std::vector<int>{6, 8}));
}

// Each round destroys its sink right after RemoveSink, so the adapter must not be inside the sink,
// or enter it later, once that call has returned.
TEST(LocalVideoAdapterTest, ARemovedSinkIsNeverCalledWhileFramesFlow) {
    RTCVideoSource source;
    const auto track = source.create_track();
    LocalVideoAdapter adapter;
    as_video(track)->AddOrUpdateSink(&adapter, webrtc::VideoSinkWants());
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        const std::vector<uint8_t> bytes(models::I420ImageData::frame_size(2, 2), 0);
        while (!stop) {
            source.on_frame(models::I420ImageData(2, 2, bytes.data(), bytes.size()),
                            models::FrameData());
        }
    });
    for (int round = 0; round < 30; ++round) {
        auto sink = std::make_unique<FrameRecorder>();
        adapter.AddOrUpdateSink(sink.get(), webrtc::VideoSinkWants());
        // Waiting for a frame makes sure that the producer is delivering to this very sink when it
        // is removed. Otherwise the rounds could pass without any overlap.
        while (sink->taken().empty()) {
            std::this_thread::yield();
        }
        adapter.RemoveSink(sink.get());
    }
    stop = true;
    // The producer must be finished before the locals it refers to go away.
    producer.join();
    // The adapter is destroyed before the track and the source, as it was declared last, so it has
    // to be detached first.
    as_video(track)->RemoveSink(&adapter);
}

}  // namespace
}  // namespace wrtc::interfaces::media

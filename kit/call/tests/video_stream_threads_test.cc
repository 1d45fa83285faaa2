// The video streams with their own threads: the encoder queue, which keeps one frame waiting at
// most while the encoder works; the decode thread, which delivers each frame at its render time
// on the kit's (fake) clock; and transformers that hand frames back from a thread of their own.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "kit/base/event.h"
#include "kit/base/fake_clock.h"
#include "kit/base/task_queue_factory.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/tests/video_stream_test_support.h"

namespace webrtc::test {
namespace {

constexpr uint32_t kSsrc = 0x1000;
constexpr uint32_t kRtxSsrc = 0x1001;
// Bounds each wait on another thread, so a stuck stream fails the test instead of hanging it.
constexpr TimeDelta kWait = TimeDelta::Seconds(10);

// Hands every packet straight to the receive stream, if any, from whichever thread sends.
class DirectTransport : public Transport {
public:
    // The mutex is held through the receive stream's OnRtpPacket, so packets sent from several
    // threads reach it one at a time and in the order they are recorded.
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions&) override {
        std::lock_guard<std::mutex> lock(mutex);
        RtpPacketReceived parsed(&extensions);
        EXPECT_TRUE(parsed.Parse(packet.data(), packet.size()));
        timestamps.push_back(parsed.Timestamp());
        if (receive) receive->OnRtpPacket(parsed);
        // The marker bit is on the last packet of a video frame, so counting markers counts
        // frames. The comparison is for equality after the increment: frames_done is set once, and
        // not at all when frames_wanted is left at 0.
        if (parsed.Marker()) {
            frame_sent.Set();
            if (++frames == frames_wanted) frames_done.Set();
        }
        return true;
    }
    bool SendRtcp(std::span<const uint8_t>) override { return true; }

    std::mutex mutex;
    RtpHeaderExtensionMap extensions{VideoTestExtensions()};
    // Written under the mutex by the test, since SendRtp reads it under the same mutex on the
    // sending thread.
    VideoReceiveStream* receive = nullptr;
    std::vector<uint32_t> timestamps;
    // Set by each frame's last packet (waits may miss one when two come together), and when
    // frames_wanted frames have been sent.
    Event frame_sent{false, false};
    int frames = 0;
    int frames_wanted = 0;
    Event frames_done;
};

// Lets the first Encode call wait until the test opens the gate.
class GatedEncoderFactory : public VideoEncoderFactory {
public:
    // Passes each call on to a real encoder; only Encode adds something, the stop at the gate.
    class Encoder : public VideoEncoder {
    public:
        Encoder(std::unique_ptr<VideoEncoder> inner, GatedEncoderFactory* factory)
            : inner_(std::move(inner)), factory_(factory) {}
        int32_t InitEncode(const VideoCodec* codec, const Settings& settings) override {
            return inner_->InitEncode(codec, settings);
        }
        int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
            return inner_->RegisterEncodeCompleteCallback(callback);
        }
        int32_t Release() override { return inner_->Release(); }
        int32_t Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) override {
            // The flag belongs to the factory, so one Encode call is held even if the stream
            // creates several encoders. `entered` is signalled before the wait, which tells the
            // test that the encoder is occupied from here on. If the gate stays shut for kWait,
            // the expectation fails and encoding goes on.
            if (!factory_->passed_gate_) {
                factory_->passed_gate_ = true;
                factory_->entered.Set();
                EXPECT_TRUE(factory_->gate.Wait(kWait));
            }
            return inner_->Encode(frame, types);
        }
        void SetRates(const RateControlParameters& parameters) override {
            inner_->SetRates(parameters);
        }
        EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

    private:
        std::unique_ptr<VideoEncoder> inner_;
        GatedEncoderFactory* factory_;
    };

    std::vector<SdpVideoFormat> GetSupportedFormats() const override {
        return EncoderFactory().GetSupportedFormats();
    }
    std::unique_ptr<VideoEncoder> Create(const Environment& env,
                                         const SdpVideoFormat& format) override {
        // The encoder keeps a bare pointer to this factory, so the factory must outlive the stream
        // that owns the encoder. The test declares it before the stream for that reason.
        return std::make_unique<Encoder>(EncoderFactory().Create(env, format), this);
    }

    Event entered;
    Event gate;

private:
    bool passed_gate_ = false;  // the encoder queue's
};

// The capture time is given in milliseconds and stored in microseconds. With a timestamp offset of
// 0, a capture at 1000 ms should leave with RTP timestamp 90000.
VideoFrame Frame(int index, int64_t capture_ms) {
    return VideoFrame::Builder()
        .set_video_frame_buffer(TestPicture(160, 90, index))
        .set_timestamp_us(capture_ms * 1000)
        .build();
}

// The transport, the factory and the queues are stored as plain pointers and must outlive the
// stream. `queues` may be null, in which case the stream is given no task queue factory.
VideoSendStream::Config SendConfig(Transport* transport, VideoEncoderFactory* factory,
                                   TaskQueueFactory* queues) {
    VideoSendStream::Config config;
    config.layers = {{kSsrc, kRtxSsrc}};
    config.format = Vp8Format();
    config.payload_type = kVp8PayloadType;
    config.rtx_payload_type = kVp8RtxPayloadType;
    config.extensions = VideoTestExtensions();
    config.encoder_factory = factory;
    config.transport = transport;
    config.task_queue_factory = queues;
    config.rtp_timestamp_offset = 0;
    return config;
}

// Frame 0 is held in the encoder while frames 1 to 4 arrive. Frame 1 waits, then 2, 3 and 4 each
// push out the one before, so of five frames three are dropped and two encoded. The last timestamp
// is that of frame 4, captured at 1132 ms: 1132 * 90 = 101880.
TEST(VideoStreamThreadsTest, EncoderQueueKeepsOnlyTheNewestFrameWaiting) {
    const std::unique_ptr<TaskQueueFactory> queues = CreateDefaultTaskQueueFactory();
    GatedEncoderFactory factory;
    DirectTransport transport;
    transport.frames_wanted = 2;
    VideoSendStream stream(SendConfig(&transport, &factory, queues.get()));
    stream.SetTargetBitrate(300'000);
    stream.Start();
    stream.OnFrame(Frame(0, 1000));
    // Without this wait the later frames could arrive before the encoder had picked up frame 0,
    // and frame 0 itself might be replaced.
    ASSERT_TRUE(factory.entered.Wait(kWait));
    // The encoder is busy with the first frame: each newer frame replaces the one waiting.
    for (int i = 1; i <= 4; ++i) stream.OnFrame(Frame(i, 1000 + 33 * i));
    factory.gate.Set();
    ASSERT_TRUE(transport.frames_done.Wait(kWait));
    const VideoSendStream::Stats stats = stream.GetStats();
    EXPECT_EQ(stats.frames_input, 5u);
    EXPECT_EQ(stats.frames_dropped_encoder_busy, 3u);
    EXPECT_EQ(stats.frames_encoded, 2u);
    // The stream is still alive and its encoder thread writes the timestamps under this mutex.
    std::lock_guard<std::mutex> lock(transport.mutex);
    EXPECT_EQ(transport.timestamps.front(), 1000u * 90);
    EXPECT_EQ(transport.timestamps.back(), (1000u + 33 * 4) * 90);
}

// There is nothing to expect here: the test passes when each stream can be destroyed right after
// ten frames were handed in, without a crash or a hang. Three rounds give the threads several
// chances to be caught at different points.
TEST(VideoStreamThreadsTest, GoesAwayWithFramesStillQueued) {
    const std::unique_ptr<TaskQueueFactory> queues = CreateDefaultTaskQueueFactory();
    DirectTransport transport;
    for (int round = 0; round < 3; ++round) {
        VideoSendStream stream(SendConfig(&transport, &EncoderFactory(), queues.get()));
        stream.Start();
        for (int i = 0; i < 10; ++i) stream.OnFrame(Frame(i, 1 + i));
    }
}

// Hands each frame back from a thread of its own, later.
class AsyncTransformer : public RegisteringTransformer {
public:
    AsyncTransformer() : thread_(Thread::Create()) { thread_->Start(); }
    // Stopped in the destructor's body, while the base class's registrations, which the posted
    // tasks look up, still exist.
    ~AsyncTransformer() override { thread_->Stop(); }

    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
        // The task owns the frame and is mutable so that it can move it on. The SSRC is read
        // before that move. When no callback is registered, the frame is counted and then
        // destroyed with the task.
        thread_->PostTask([this, frame = std::move(frame)]() mutable {
            ++frames;
            if (auto callback = CallbackFor(frame->GetSsrc())) {
                callback->OnTransformedFrame(std::move(frame));
            }
        });
    }

    std::atomic<int> frames = 0;

private:
    std::unique_ptr<Thread> thread_;
};

class CountingSink : public VideoSinkInterface<VideoFrame> {
public:
    explicit CountingSink(size_t wanted) : wanted_(wanted) {}
    // Called on the decode thread, so the vectors are guarded and kept in step: entry i of each
    // describes the same frame. `done` is set when the wanted count is reached exactly, hence
    // once.
    void OnFrame(const VideoFrame& frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        timestamps.push_back(frame.rtp_timestamp());
        delivered.push_back(CurrentTime());
        // The receive stream overwrites a decoded frame's timestamp_us with its render time, which
        // is what the test compares with the delivery time.
        render_times.push_back(frame.timestamp_us());
        if (timestamps.size() == wanted_) done.Set();
    }
    std::mutex mutex;
    std::vector<uint32_t> timestamps;
    std::vector<Timestamp> delivered;
    std::vector<int64_t> render_times;
    Event done;

private:
    size_t wanted_;
};

// Frames travel through transformers that answer from their own threads, both ways, and are
// decoded on the decode thread, each once the fake clock reaches its render time.
TEST(VideoStreamThreadsTest, DecodeThreadDeliversAtTheRenderTime) {
    constexpr int kFrames = 30;
    ScopedFakeClock clock;
    clock.AdvanceTime(TimeDelta::Seconds(1));
    const std::unique_ptr<TaskQueueFactory> queues = CreateDefaultTaskQueueFactory();
    DirectTransport transport;
    VideoReceiveStream::Config receive_config;
    receive_config.remote_ssrc = kSsrc;
    receive_config.rtx_ssrc = kRtxSsrc;
    receive_config.local_ssrc = kReceiverSsrc;
    receive_config.decoders = TestDecoders();
    receive_config.rtx_associated_payload_types = TestRtxPayloadTypes();
    receive_config.decoder_factory = &DecoderFactory();
    receive_config.task_queue_factory = queues.get();
    VideoReceiveStream receive(receive_config);
    CountingSink sink(kFrames);
    receive.SetSink(&sink);
    auto receive_transformer = make_ref_counted<AsyncTransformer>();
    // The sink and the transformer are in place before the transport learns of the stream, so no
    // frame can slip past either of them.
    receive.SetFrameTransformer(receive_transformer);
    {
        std::lock_guard<std::mutex> lock(transport.mutex);
        transport.receive = &receive;
    }
    // Declared after the receive stream and the transport, so it is destroyed first and cannot
    // send into either once they are gone.
    VideoSendStream send(SendConfig(&transport, &EncoderFactory(), nullptr));
    auto send_transformer = make_ref_counted<AsyncTransformer>();
    send.SetFrameTransformer(kSsrc, send_transformer);
    send.SetTargetBitrate(300'000);
    send.Start();
    for (int i = 0; i < kFrames; ++i) {
        send.OnFrame(Frame(i, CurrentTime().ms()));
        // The transport signals after the receive stream has taken the frame's last packet, so the
        // clock moves only then. One frame is in flight to the transport at a time, and captures
        // lie exactly 33 ms apart.
        ASSERT_TRUE(transport.frame_sent.Wait(kWait));
        clock.AdvanceTime(TimeDelta::Millis(33));
    }
    // The last frames become due.
    for (int step = 0; step < 100 && !sink.done.Wait(TimeDelta::Millis(10)); ++step) {
        // At most 100 steps of 10 ms, one second of fake time. The short wait between steps gives
        // the decode thread time to run before the clock moves again.
        clock.AdvanceTime(TimeDelta::Millis(10));
    }
    // Once this returns, no delivery is under way. It must come before taking sink.mutex: the
    // stream holds its own sink lock while OnFrame takes sink.mutex, so the opposite order here
    // could deadlock.
    receive.SetSink(nullptr);
    std::lock_guard<std::mutex> lock(sink.mutex);
    ASSERT_EQ(sink.timestamps.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        if (i > 0) {
            // 33 ms at 90 ticks per millisecond is 2970 ticks. Equal steps also show that no frame
            // was lost, repeated or reordered.
            EXPECT_EQ(sink.timestamps[i] - sink.timestamps[i - 1], 33u * 90);
        }
        // Never before its render time.
        EXPECT_GE(sink.delivered[i].us(), sink.render_times[i]);
    }
    EXPECT_EQ(send_transformer->frames, kFrames);
}

}  // namespace
}  // namespace webrtc::test

// Video channels made by the engine, joined to an RTP transport and set up from content
// descriptions (no SDP), between two sides whose transports are joined in memory: video both
// ways with VP8, Enable gating, streams that come and go with the remote description, send
// parameters with one encoding per simulcast layer, and frame transformers per layer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/fake_clock.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/dtls/tests/fake_ice_transport.h"
#include "kit/media_base/media_constants.h"
#include "kit/pc/channel.h"
#include "kit/pc/payload_type_picker.h"
#include "kit/pc/video_engine.h"
#include "kit/pc/video_media_channel.h"
#include "kit/video/tests/test_sequence.h"
#include "kit/video/vp8.h"

namespace webrtc {
namespace {

// Runs real VP8 video between two sides that share one worker and one network thread. A picture
// goes from a camera through the send channel and its encoder to the RTP transport, across the
// joined ICE transports, and through the other side's receive channel and decoder into a recorder.
// Time is a fake clock that Run and Drain move in steps of one frame, while encoders and decoders
// work in real time on threads of their own, so the tests wait for counts instead of sleeping.
// Channel contents and media settings are touched on the worker thread, the transport on the
// network thread.
constexpr uint32_t kSsrcA = 0xa000'0010;
constexpr uint32_t kRtxA = 0xa000'0011;
constexpr uint32_t kSsrcA2 = 0xa000'0020;
constexpr uint32_t kRtxA2 = 0xa000'0021;
constexpr uint32_t kSsrcB = 0xb000'0010;
constexpr uint32_t kRtxB = 0xb000'0011;
constexpr int kVp8 = 96;
constexpr int kVp8Rtx = 97;
constexpr int kWidth = 320;
constexpr int kHeight = 180;
// 40 ms a frame is 25 frames per second, so a run of 50 frames covers two seconds of the fake
// clock.
constexpr TimeDelta kFrameInterval = TimeDelta::Millis(40);

// Both sides use the same ids; the first test looks up video rotation in the transport and expects
// the 13 given here.
std::vector<RtpExtension> Extensions() {
    return {{RtpExtension::kAbsSendTimeUri, 2},
            {RtpExtension::kTransportSequenceNumberUri, 3},
            {RtpExtension::kVideoRotationUri, 13}};
}

// The retransmission codec 97 names 96 as the codec it repeats. Transport-wide feedback has to be
// listed for the acknowledged rate that the first test looks for.
std::vector<Codec> Codecs() {
    Codec vp8 = CreateVideoCodec(kVp8, kVp8CodecName);
    vp8.AddFeedbackParam(FeedbackParam(kRtcpFbParamTransportCc));
    vp8.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack));
    vp8.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack, kRtcpFbNackParamPli));
    return {vp8, CreateVideoRtxCodec(kVp8Rtx, kVp8)};
}

// A stream as the connection layer describes one: its SSRCs once each, the groups, "cname".
StreamParams Stream(std::vector<SsrcGroup> groups) {
    StreamParams stream;
    for (const SsrcGroup& group : groups) {
        for (uint32_t ssrc : group.ssrcs) {
            // A simulcast SSRC stands both in the layer group and in its own retransmission group.
            // Groups {1, 2, 3}, {1, 11}, {2, 12}, {3, 13} give the list 1, 2, 3, 11, 12, 13.
            if (!stream.has_ssrc(ssrc)) stream.ssrcs.push_back(ssrc);
        }
    }
    // Moved only now, because the loop above still reads the groups.
    stream.ssrc_groups = std::move(groups);
    stream.cname = "cname";
    return stream;
}

// One media SSRC paired with the SSRC of its retransmissions in a single group.
StreamParams Single(uint32_t ssrc, uint32_t rtx) {
    return Stream({SsrcGroup(kFidSsrcGroupSemantics, {ssrc, rtx})});
}

// Codecs, extensions and RTCP settings are equal in all descriptions, so two of them differ only
// in direction and streams. Streams belong in the description of the side that sends them; a
// receive-only one gets an empty list.
std::unique_ptr<VideoContentDescription> Description(RtpTransceiverDirection direction,
                                                     std::vector<StreamParams> streams) {
    auto content = std::make_unique<VideoContentDescription>();
    content->set_rtp_header_extensions(Extensions());
    content->set_rtcp_mux(true);
    content->set_rtcp_reduced_size(true);
    content->set_codecs(Codecs());
    content->set_bandwidth(-1);
    content->set_direction(direction);
    for (StreamParams& stream : streams) content->AddStream(std::move(stream));
    return content;
}

// VP8 from the kit, counting the pictures encoded so that the test can wait for its encoder
// queue.
class CountingVp8EncoderFactory final : public VideoEncoderFactory {
public:
    class Encoder final : public VideoEncoder {
    public:
        // The factory is borrowed for counting and has to outlive the encoders it makes.
        Encoder(std::unique_ptr<VideoEncoder> inner, CountingVp8EncoderFactory* factory)
            : inner_(std::move(inner)), factory_(factory) {}
        int32_t InitEncode(const VideoCodec* codec, const Settings& settings) override {
            return inner_->InitEncode(codec, settings);
        }
        int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
            return inner_->RegisterEncodeCompleteCallback(callback);
        }
        int32_t Release() override { return inner_->Release(); }
        int32_t Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) override {
            const int32_t result = inner_->Encode(frame, types);
            // Counted after the inner encoder has returned and whatever its result was, so a
            // failed picture ends the wait as well.
            factory_->Encoded();
            return result;
        }
        void SetRates(const RateControlParameters& parameters) override {
            inner_->SetRates(parameters);
        }
        EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

    private:
        std::unique_ptr<VideoEncoder> inner_;
        CountingVp8EncoderFactory* factory_;
    };

    std::vector<SdpVideoFormat> GetSupportedFormats() const override {
        return {SdpVideoFormat(kVp8CodecName)};
    }
    // The format can be ignored because VP8 is the only one this factory lists.
    std::unique_ptr<VideoEncoder> Create(const Environment& env, const SdpVideoFormat&) override {
        return std::make_unique<Encoder>(CreateVp8Encoder(env), this);
    }

    // Waits until `count` pictures have been encoded in all.
    bool WaitForEncoded(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The ten seconds are real time, which the fake clock does not move. The count is a
        // running total over all encoders of this factory, so a caller reads it first and waits
        // for that value plus the pictures it adds. A picture finished before the wait began is
        // not missed, since the condition is checked first.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return encoded_ >= count; });
    }
    int encoded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return encoded_;
    }

private:
    void Encoded() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++encoded_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int encoded_ = 0;
};

class Vp8DecoderFactory final : public VideoDecoderFactory {
public:
    std::vector<SdpVideoFormat> GetSupportedFormats() const override {
        return {SdpVideoFormat(kVp8CodecName)};
    }
    std::unique_ptr<VideoDecoder> Create(const Environment& env, const SdpVideoFormat&) override {
        return CreateVp8Decoder(env);
    }
};

// A camera the channels take frames from, as the connection's local video adapter.
class TestSource final : public VideoSourceInterface<VideoFrame> {
public:
    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // There is room for one sink: a new one replaces the old. The wants are ignored, so frames
        // keep their full size.
        sink_ = sink;
    }
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the current sink is cleared, so a late removal of a replaced sink does not cut off
        // its successor.
        if (sink_ == sink) sink_ = nullptr;
    }
    // True when a sink took the frame.
    bool Push(int index) {
        // The pictures repeat after 30, so index 31 shows picture 1 again, but the timestamp keeps
        // moving with the clock.
        const VideoFrame frame =
            VideoFrame::Builder()
                .set_video_frame_buffer(test::MovingPicture(kWidth, kHeight, index % 30))
                .set_timestamp_us(TimeMicros())
                .build();
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_ == nullptr) return false;
        // Called with the lock held, so RemoveSink cannot return in the middle of a delivery and
        // the sink may be destroyed afterwards. In return, the sink must not call back into this
        // source from OnFrame, as the mutex is not recursive.
        sink_->OnFrame(frame);
        return true;
    }
    bool attached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sink_ != nullptr;
    }

private:
    std::mutex mutex_;
    VideoSinkInterface<VideoFrame>* sink_ = nullptr;
};

// Collects the size of each rendered frame. Frames come from decode threads, hence the lock and
// the condition variable.
class Recorder final : public VideoSinkInterface<VideoFrame> {
public:
    void OnFrame(const VideoFrame& frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.emplace_back(frame.width(), frame.height());
        changed_.notify_all();
    }
    // Waits for the decode threads until at least `count` frames are here.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts what has arrived since the last Take and gives up with false after ten seconds of
        // real time.
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return sizes_.size() >= count; });
    }
    std::vector<std::pair<int, int>> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves an empty list behind, so that a later count or wait sees only newer frames.
        return std::exchange(sizes_, {});
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, int>> sizes_;
};

// Passes every frame back unchanged and counts them per SSRC.
class CountingTransformer : public FrameTransformerInterface {
public:
    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
        // Picked under the lock but called after it is released, so the frame can travel on while
        // other calls use this object. The reference keeps the callback alive if it is
        // unregistered in between.
        scoped_refptr<TransformedFrameCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before a callback is looked up, so a frame that finds none is still counted
            // and then dropped.
            ++frames_[frame->GetSsrc()];
            auto it = sinks_.find(frame->GetSsrc());
            // The callback registered for the frame's own SSRC goes first; the general one serves
            // the SSRCs without an entry.
            callback = it != sinks_.end() ? it->second : general_;
        }
        if (callback) callback->OnTransformedFrame(std::move(frame));
    }
    void RegisterTransformedFrameCallback(
        scoped_refptr<TransformedFrameCallback> callback) override {
        std::lock_guard<std::mutex> lock(mutex_);
        general_ = std::move(callback);
    }
    void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> callback,
                                              uint32_t ssrc) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks_[ssrc] = std::move(callback);
    }
    void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks_.erase(ssrc);
    }
    std::map<uint32_t, int> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    scoped_refptr<TransformedFrameCallback> general_;
    std::map<uint32_t, scoped_refptr<TransformedFrameCallback>> sinks_;
    std::map<uint32_t, int> frames_;
};

// One side: a Call, an RTP transport over an in-memory ICE transport, and video channels as
// the connection layer makes them: an outgoing one for its own streams, an incoming one per
// remote stream.
class Side {
public:
    // Builds the Call on the worker thread and the RTP transport on the network thread, so both
    // threads have to be running already: each step blocks until the thread has done it.
    Side(Thread* worker, Thread* network, const std::string& name)
        : worker_(worker),
          network_(network),
          encoders_(new CountingVp8EncoderFactory),
          engine_(std::unique_ptr<VideoEncoderFactory>(encoders_),
                  std::make_unique<Vp8DecoderFactory>(), PayloadTypePicker()),
          ice_(name, network) {
        worker_->BlockingCall([&] { call_ = Call::Create(CallConfig(env_)); });
        network_->BlockingCall([&] {
            rtp_transport_ = std::make_unique<RtpTransport>(true, env_.field_trials());
            rtp_transport_->SetRtpPacketTransport(&ice_);
            rtp_transport_->SubscribeRtcpPacketReceived(
                this, [this](CopyOnWriteBuffer* packet, int64_t) {
                    // RTCP comes in on the network thread but the Call is used on the worker, so
                    // it is handed over as a task. The task captures its own buffer object,
                    // because the pointer is only good during the callback.
                    worker_->PostTask(
                        [this, rtcp = *packet] { call_->Receiver()->DeliverRtcpPacket(rtcp); });
                });
        });
    }

    ~Side() {
        // Channels go first, since they use both the transport and the Call that are taken down
        // below.
        for (auto& channel : channels_) Destroy(std::move(channel));
        network_->BlockingCall([&] {
            // No RTCP task is posted after this.
            rtp_transport_->UnsubscribeRtcpPacketReceived(this);
            rtp_transport_->SetRtpPacketTransport(nullptr);
            rtp_transport_.reset();
        });
        // Tasks already queued on the worker run before this call, so none of them finds the Call
        // gone.
        worker_->BlockingCall([&] { call_.reset(); });
    }

    // Makes a channel in the order the threads require: built on the worker, joined to the
    // transport on the network thread, then given its contents on the worker. Both sides apply
    // their own description as the offer and the other's as the answer, so neither plays a special
    // part. The side keeps ownership of the channel it returns.
    VideoChannel* AddChannel(const std::string& mid, const VideoContentDescription& local,
                             const VideoContentDescription& remote) {
        std::unique_ptr<VideoChannel> channel;
        worker_->BlockingCall([&] {
            channel = std::make_unique<VideoChannel>(
                worker_, network_, nullptr,
                engine_.CreateSendChannel(env_, call_.get(), {}, {}, {}, nullptr),
                engine_.CreateReceiveChannel(env_, call_.get(), {}, {}, {}), mid, false,
                CryptoOptions(), nullptr);
        });
        network_->BlockingCall([&] { channel->SetRtpTransport(rtp_transport_.get()); });
        std::string error;
        worker_->BlockingCall([&] {
            EXPECT_TRUE(channel->SetLocalContent(&local, SdpType::kOffer, error)) << error;
            EXPECT_TRUE(channel->SetRemoteContent(&remote, SdpType::kAnswer, error)) << error;
        });
        channel->Enable(true);
        // The vector holds pointers, so the channel returned earlier stays where it is when the
        // vector grows.
        channels_.push_back(std::move(channel));
        return channels_.back().get();
    }

    // Undoes AddChannel backwards: disabled, taken off the transport on the network thread,
    // destroyed on the worker. An empty pointer is accepted.
    void Destroy(std::unique_ptr<VideoChannel> channel) {
        if (!channel) return;
        channel->Enable(false);
        network_->BlockingCall([&] { channel->SetRtpTransport(nullptr); });
        worker_->BlockingCall([&] { channel.reset(); });
    }

    int64_t ReceivedBy(BaseChannel* channel, uint32_t ssrc) {
        return worker_->BlockingCall([&] {
            const auto* stream =
                static_cast<VideoReceiveChannel*>(channel->video_media_receive_channel())
                    ->stream(ssrc);
            // -1 means that there is no stream for the SSRC, as opposed to 0 for a stream that has
            // received nothing so far.
            return stream != nullptr ? stream->GetStats().packets_received : -1;
        });
    }
    // Whether the stream of `ssrc` sends, so that its frames get encoded.
    bool Sending(BaseChannel* channel, uint32_t ssrc) {
        return worker_->BlockingCall([&] {
            const VideoSendStream* stream =
                static_cast<VideoSendChannel*>(channel->video_media_send_channel())->stream(ssrc);
            return stream != nullptr && stream->sending();
        });
    }
    // The SSRC must belong to a stream of this channel, because the stream found is used directly.
    VideoSendStream::Stats SentBy(BaseChannel* channel, uint32_t ssrc) {
        return worker_->BlockingCall([&] {
            return static_cast<VideoSendChannel*>(channel->video_media_send_channel())
                ->stream(ssrc)
                ->GetStats();
        });
    }

    Environment env_ = CreateEnvironment();
    Thread* worker_;
    Thread* network_;
    // Owned by the engine, which takes it over in the constructor; kept here to read the count. It
    // has to be declared before the engine, whose initializer uses it.
    CountingVp8EncoderFactory* encoders_;
    VideoEngine engine_;
    testing::FakeIceTransport ice_;
    std::unique_ptr<RtpTransport> rtp_transport_;
    std::unique_ptr<Call> call_;
    std::vector<std::unique_ptr<VideoChannel>> channels_;
};

// A source and the send stream it feeds.
struct Camera {
    TestSource source;
    // This and the next two are filled in by Attach; Run needs them to find out whether a pushed
    // frame will be encoded.
    Side* side = nullptr;
    BaseChannel* channel = nullptr;
    uint32_t ssrc = 0;
};

class VideoChannelTest : public ::testing::Test {
protected:
    VideoChannelTest() {
        // The threads start first because building a Side makes blocking calls on them.
        worker_->Start();
        network_->Start();
        a_ = std::make_unique<Side>(worker_.get(), network_.get(), "a");
        b_ = std::make_unique<Side>(worker_.get(), network_.get(), "b");
        network_->BlockingCall([&] {
            testing::FakeIceTransport::Connect(&a_->ice_, &b_->ice_);
            a_->ice_.SetWritable(true);
            b_->ice_.SetWritable(true);
        });
        using enum RtpTransceiverDirection;
        // An outgoing channel uses its SSRC in decimal as the mid, here "2684354576" for
        // 0xa0000010. The stream stands in A's local description, and again in B's remote
        // description just below, which is how B learns the SSRC to receive.
        a_out_ =
            a_->AddChannel(std::to_string(kSsrcA), *Description(kSendOnly, {Single(kSsrcA, kRtxA)}),
                           *Description(kRecvOnly, {}));
        b_in_ = b_->AddChannel("video1", *Description(kRecvOnly, {}),
                               *Description(kSendOnly, {Single(kSsrcA, kRtxA)}));
        b_out_ =
            b_->AddChannel(std::to_string(kSsrcB), *Description(kSendOnly, {Single(kSsrcB, kRtxB)}),
                           *Description(kRecvOnly, {}));
        a_in_ = a_->AddChannel("video2", *Description(kRecvOnly, {}),
                               *Description(kSendOnly, {Single(kSsrcB, kRtxB)}));
        // Possible only now, because the streams exist once the descriptions have been applied.
        Attach(camera_a_, a_.get(), a_out_, kSsrcA);
        Attach(camera_b_, b_.get(), b_out_, kSsrcB);
        SetSink(a_in_, kSsrcB, &sink_a_);
        SetSink(b_in_, kSsrcA, &sink_b_);
    }

    ~VideoChannelTest() override {
        // The sides must go before the threads stop, since taking them down blocks on both. They
        // also have to be reset by hand: cameras and recorders are declared after them and would
        // otherwise be destroyed while channels still point to them.
        a_.reset();
        b_.reset();
        network_->Stop();
        worker_->Stop();
    }

    void Attach(Camera& camera, Side* side, BaseChannel* channel, uint32_t ssrc) {
        camera.side = side;
        camera.channel = channel;
        camera.ssrc = ssrc;
        worker_->BlockingCall([&] {
            // ASSERT_TRUE leaves only the lambda, so a failure is recorded but the calling test
            // goes on.
            ASSERT_TRUE(
                channel->video_media_send_channel()->SetVideoSend(ssrc, nullptr, &camera.source));
        });
    }
    void SetSink(BaseChannel* channel, uint32_t ssrc, Recorder* sink) {
        worker_->BlockingCall(
            [&] { ASSERT_TRUE(channel->video_media_receive_channel()->SetSink(ssrc, sink)); });
    }

    // Everything the last steps caused on the worker and network threads done.
    void Settle() {
        // Each blocking call returns after the tasks queued ahead of it. Work that hops from
        // network to worker and back to network is finished in the second round; the third leaves
        // room for another hop.
        for (int i = 0; i < 3; ++i) {
            worker_->BlockingCall([] {});
            network_->BlockingCall([] {});
        }
    }

    // `frames` frames from each camera, one every 40 ms of the fake clock, each encoded before
    // the clock moves on (when the stream it goes to sends at all).
    void Run(int frames, std::vector<Camera*> cameras = {}) {
        if (cameras.empty()) cameras = {&camera_a_, &camera_b_};
        for (int i = 0; i < frames; ++i) {
            for (Camera* camera : cameras) {
                // Read before the push, because the encoder may be done before Push returns to
                // this thread; a later reading could include the new picture and the wait would
                // ask for one too many.
                const int before = camera->side->encoders_->encoded();
                // Without a sink or a sending stream no picture will be encoded, and waiting for
                // one would fail after ten seconds.
                const bool encodes = camera->source.attached() &&
                                     camera->side->Sending(camera->channel, camera->ssrc);
                camera->source.Push(next_index_);
                if (encodes) {
                    // Keeps the encoder in step with the fake clock; otherwise the clock could run
                    // frames ahead of it.
                    ASSERT_TRUE(camera->side->encoders_->WaitForEncoded(before + 1));
                }
            }
            // Cameras in the same round show the same picture, and the numbering goes on from one
            // Run to the next.
            ++next_index_;
            // Deals with the packets of this frame at the time it was taken; the second Settle
            // does the work that moving the clock made due.
            Settle();
            clock_.AdvanceTime(kFrameInterval);
            Settle();
        }
    }

    // Lets the receive side render what it has: the decode threads deliver on the fake clock.
    void Drain() {
        // Ten steps are 400 ms of fake time without new frames.
        for (int i = 0; i < 10; ++i) {
            clock_.AdvanceTime(kFrameInterval);
            Settle();
        }
    }

    // Declared first, so the fake time is in place before threads and sides read the clock and
    // lasts until they are gone.
    ScopedFakeClock clock_;
    std::unique_ptr<Thread> worker_ = Thread::Create();
    std::unique_ptr<Thread> network_ = Thread::Create();
    std::unique_ptr<Side> a_;
    std::unique_ptr<Side> b_;
    VideoChannel* a_out_ = nullptr;
    VideoChannel* a_in_ = nullptr;
    VideoChannel* b_out_ = nullptr;
    VideoChannel* b_in_ = nullptr;
    Camera camera_a_;
    Camera camera_b_;
    // For a stream a test adds: they outlive the channels, as sources and sinks must.
    Camera extra_camera_;
    Recorder extra_sink_;
    Recorder sink_a_;
    Recorder sink_b_;
    int next_index_ = 0;
};

TEST_F(VideoChannelTest, VideoBothWaysThroughChannelsMadeFromDescriptions) {
    Run(50);
    Drain();
    // Five of the 50 frames may be missing, so the test does not depend on the last ones being
    // rendered.
    ASSERT_TRUE(sink_b_.WaitFor(45));
    ASSERT_TRUE(sink_a_.WaitFor(45));
    for (Recorder* sink : {&sink_a_, &sink_b_}) {
        for (const auto& size : sink->Take()) {
            EXPECT_EQ(size, std::make_pair(kWidth, kHeight));
        }
    }
    // A frame takes at least one packet, so 50 frames mean 50 packets or more.
    EXPECT_GE(b_->ReceivedBy(b_in_, kSsrcA), 50);
    EXPECT_GE(a_->ReceivedBy(a_in_, kSsrcB), 50);
    // The transport parses the negotiated header extensions, and each side's transport-wide
    // feedback reached the other's congestion control.
    network_->BlockingCall([&] {
        EXPECT_EQ(b_->rtp_transport_->header_extension_map().GetId(kRtpExtensionVideoRotation), 13);
    });
    a_->worker_->BlockingCall([&] {
        EXPECT_TRUE(
            a_->call_->GetTransportControllerSend()->GetStats().acknowledged_rate.has_value());
    });
}

TEST_F(VideoChannelTest, EnableFalseStopsPacketsAndRenderingAndTrueResumesThem) {
    Run(10);
    // Run ends with Settle, so packets already sent are included in this number.
    const int64_t before = b_->ReceivedBy(b_in_, kSsrcA);
    ASSERT_GT(before, 0);
    a_out_->Enable(false);
    Run(10);
    Drain();
    // Equal, not just close: a disabled channel may not let a single packet through.
    EXPECT_EQ(b_->ReceivedBy(b_in_, kSsrcA), before);
    a_out_->Enable(true);
    Run(10);
    EXPECT_GE(b_->ReceivedBy(b_in_, kSsrcA), before + 10);

    // Off on the receiving side: the packets still come, but no frame reaches the sink.
    Drain();
    ASSERT_TRUE(sink_b_.WaitFor(1));
    b_in_->Enable(false);
    // Lets work already queued finish, so that Take throws away the older frames and the count
    // below covers only the time the channel was off.
    Settle();
    sink_b_.Take();
    const int64_t received = b_->ReceivedBy(b_in_, kSsrcA);
    Run(10);
    Drain();
    EXPECT_EQ(sink_b_.count(), 0u);
    EXPECT_GE(b_->ReceivedBy(b_in_, kSsrcA), received + 10);
    b_in_->Enable(true);
    Run(10);
    Drain();
    EXPECT_TRUE(sink_b_.WaitFor(5));
}

TEST_F(VideoChannelTest, RemoteDescriptionAddsAndRemovesReceiveStreams) {
    using enum RtpTransceiverDirection;
    std::string error;
    // A now sends a second camera; B's incoming channel learns of it from its remote description.
    Camera& second = extra_camera_;
    Recorder& second_sink = extra_sink_;
    worker_->BlockingCall([&] {
        // The new description replaces the whole list, so the first stream has to be named again
        // to be kept.
        ASSERT_TRUE(a_out_->SetLocalContent(
            Description(kSendOnly, {Single(kSsrcA, kRtxA), Single(kSsrcA2, kRtxA2)}).get(),
            SdpType::kOffer, error))
            << error;
    });
    // Comes after the description, because a source can only be set for an SSRC the channel
    // already sends.
    Attach(second, a_.get(), a_out_, kSsrcA2);
    Run(10, {&camera_a_, &second});
    EXPECT_EQ(b_->ReceivedBy(b_in_, kSsrcA2), -1);  // not announced: no stream for it
    worker_->BlockingCall([&] {
        ASSERT_TRUE(b_in_->SetRemoteContent(
            Description(kSendOnly, {Single(kSsrcA, kRtxA), Single(kSsrcA2, kRtxA2)}).get(),
            SdpType::kAnswer, error))
            << error;
    });
    // The receive stream exists from the new description on, so its sink cannot be set earlier.
    SetSink(b_in_, kSsrcA2, &second_sink);
    // Its stream starts with the key frame it asks for.
    Run(20, {&camera_a_, &second});
    Drain();
    EXPECT_GE(b_->ReceivedBy(b_in_, kSsrcA2), 10);
    EXPECT_TRUE(second_sink.WaitFor(5));

    // Removed again: its stream is gone, the first one carries on.
    Drain();
    // Taken after draining, so that the increase below comes from the next run alone.
    const int64_t first_before = b_->ReceivedBy(b_in_, kSsrcA);
    worker_->BlockingCall([&] {
        ASSERT_TRUE(b_in_->SetRemoteContent(Description(kSendOnly, {Single(kSsrcA, kRtxA)}).get(),
                                            SdpType::kAnswer, error))
            << error;
    });
    // The second camera keeps sending, which shows that its packets do not bring the removed
    // stream back.
    Run(10, {&camera_a_, &second});
    Drain();
    EXPECT_EQ(b_->ReceivedBy(b_in_, kSsrcA2), -1);
    EXPECT_GE(b_->ReceivedBy(b_in_, kSsrcA), first_before + 10);
}

TEST_F(VideoChannelTest, SimulcastStreamHasOneEncodingPerLayerAndSendsEveryLayer) {
    using enum RtpTransceiverDirection;
    constexpr uint32_t kLow = 0xc000'0001, kMid = 0xc000'0002, kHigh = 0xc000'0003;
    // The first group lists the layers from low to high. The others pair each layer with a
    // retransmission SSRC 0x10 above it, such as 0xc0000001 with 0xc0000011.
    const StreamParams layered = Stream({SsrcGroup(kSimSsrcGroupSemantics, {kLow, kMid, kHigh}),
                                         SsrcGroup(kFidSsrcGroupSemantics, {kLow, kLow + 0x10}),
                                         SsrcGroup(kFidSsrcGroupSemantics, {kMid, kMid + 0x10}),
                                         SsrcGroup(kFidSsrcGroupSemantics, {kHigh, kHigh + 0x10})});
    Camera& camera = extra_camera_;
    VideoChannel* out = a_->AddChannel(std::to_string(kLow), *Description(kSendOnly, {layered}),
                                       *Description(kRecvOnly, {}));
    // B takes the main (lowest) layer, as an incoming channel of that stream does.
    Recorder& main_sink = extra_sink_;
    VideoChannel* in =
        b_->AddChannel("video3", *Description(kRecvOnly, {}), *Description(kSendOnly, {layered}));
    // Only the lowest SSRC gets a sink, so the recorder shows that layer alone.
    SetSink(in, kLow, &main_sink);
    auto* send = static_cast<VideoSendChannel*>(out->video_media_send_channel());
    Attach(camera, a_.get(), out, kLow);
    worker_->BlockingCall([&] {
        RtpParameters parameters = send->GetRtpSendParameters(kMid);  // any SSRC names it
        ASSERT_EQ(parameters.encodings.size(), 3u);
        EXPECT_EQ(parameters.encodings[0].ssrc, kLow);
        EXPECT_EQ(parameters.encodings[1].ssrc, kMid);
        EXPECT_EQ(parameters.encodings[2].ssrc, kHigh);
        // Unset until a value is given; the accepted value is then read back.
        EXPECT_FALSE(parameters.degradation_preference.has_value());
        parameters.degradation_preference = DegradationPreference::MAINTAIN_RESOLUTION;
        EXPECT_TRUE(send->SetRtpSendParameters(kLow, parameters, nullptr).ok());
        EXPECT_EQ(send->GetRtpSendParameters(kLow).degradation_preference,
                  DegradationPreference::MAINTAIN_RESOLUTION);

        // Both refused sets start from the one just accepted, so the single change in each is what
        // causes the error. Here two of three encodings are missing.
        RtpParameters one = parameters;
        one.encodings.resize(1);
        EXPECT_EQ(send->SetRtpSendParameters(kLow, one, nullptr).type(),
                  RTCErrorType::INVALID_MODIFICATION);
        RtpParameters mixed = parameters;
        // Layers cannot be switched one by one; all have to agree.
        mixed.encodings[1].active = false;
        EXPECT_EQ(send->SetRtpSendParameters(kLow, mixed, nullptr).type(),
                  RTCErrorType::UNSUPPORTED_PARAMETER);
    });
    // 320x180 gives two layers (the lowest would be smaller than 160x90 with three): 160x90 and
    // 320x180; the top SSRC stays silent.
    Run(30, {&camera_a_, &camera_b_, &camera});
    Drain();
    const VideoSendStream::Stats stats = a_->SentBy(out, kLow);
    // One entry per SSRC even though two layers are in use. A third layer would have started at a
    // quarter of the size, 80x45.
    ASSERT_EQ(stats.layers.size(), 3u);
    EXPECT_GT(stats.layers[0].packets_sent, 0u);
    EXPECT_EQ(std::make_pair(stats.layers[0].width, stats.layers[0].height),
              std::make_pair(160, 90));
    EXPECT_GT(stats.layers[1].packets_sent, 0u);
    EXPECT_EQ(std::make_pair(stats.layers[1].width, stats.layers[1].height),
              std::make_pair(320, 180));
    EXPECT_EQ(stats.layers[2].packets_sent, 0u);
    ASSERT_TRUE(main_sink.WaitFor(10));
    for (const auto& size : main_sink.Take()) EXPECT_EQ(size, std::make_pair(160, 90));

    // All layers off together: nothing more is sent.
    worker_->BlockingCall([&] {
        // Starts from the current parameters, so the degradation preference set earlier is kept.
        RtpParameters off = send->GetRtpSendParameters(kLow);
        // All are switched off in one call, since a mix of active and inactive layers was refused
        // above.
        for (RtpEncodingParameters& encoding : off.encodings) encoding.active = false;
        EXPECT_TRUE(send->SetRtpSendParameters(kLow, off, nullptr).ok());
    });
    // The run before was drained, so this total is settled when the camera starts again.
    const uint64_t sent = a_->SentBy(out, kLow).layers[0].packets_sent;
    Run(5, {&camera});
    EXPECT_EQ(a_->SentBy(out, kLow).layers[0].packets_sent, sent);
}

TEST_F(VideoChannelTest, FrameTransformersPerLayerAndOnTheMainSsrc) {
    auto sender = make_ref_counted<CountingTransformer>();
    auto receiver = make_ref_counted<CountingTransformer>();
    worker_->BlockingCall([&] {
        a_out_->video_media_send_channel()->SetEncoderToPacketizerFrameTransformer(kSsrcA, sender);
        // The retransmission SSRC is no layer.
        a_out_->video_media_send_channel()->SetEncoderToPacketizerFrameTransformer(kRtxA, sender);
        b_in_->video_media_receive_channel()->SetDepacketizerToDecoderFrameTransformer(kSsrcA,
                                                                                       receiver);
    });
    Run(20);
    Drain();
    ASSERT_TRUE(sink_b_.WaitFor(15));
    const std::map<uint32_t, int> sent = sender->frames();
    // An SSRC gets an entry when its first frame passes, so a single entry means that the call
    // with the retransmission SSRC had no effect.
    EXPECT_EQ(sent.size(), 1u);
    // Each of the 20 frames is waited for in Run, so all of them must have passed through. The map
    // is const, which is why the lookup asks for the key first.
    EXPECT_GE(sent.count(kSsrcA) ? sent.at(kSsrcA) : 0, 20);
    const std::map<uint32_t, int> received = receiver->frames();
    EXPECT_GE(received.count(kSsrcA) ? received.at(kSsrcA) : 0, 15);
    // Taken out again: frames pass on without it.
    worker_->BlockingCall([&] {
        // A null transformer removes the one set before.
        a_out_->video_media_send_channel()->SetEncoderToPacketizerFrameTransformer(kSsrcA, nullptr);
    });
    // The map is a copy, so the lookup cannot add an entry to the transformer itself.
    const int through = sender->frames()[kSsrcA];
    // Empties the recorder, so the wait at the end is met only by frames that came through without
    // the transformer.
    sink_b_.Take();
    Run(10);
    Drain();
    EXPECT_EQ(sender->frames()[kSsrcA], through);
    EXPECT_TRUE(sink_b_.WaitFor(5));
}

TEST_F(VideoChannelTest, DetachedSourceGivesTheStreamNoFrames) {
    Run(5);
    worker_->BlockingCall([&] {
        // A null source detaches the stream from its camera, while an SSRC the channel does not
        // send is refused with false.
        ASSERT_TRUE(a_out_->video_media_send_channel()->SetVideoSend(kSsrcA, nullptr, nullptr));
        EXPECT_FALSE(a_out_->video_media_send_channel()->SetVideoSend(0x1234, nullptr, nullptr));
    });
    EXPECT_FALSE(camera_a_.source.attached());
    const int encoded = a_->encoders_->encoded();
    // Run sees that the first camera has no sink and does not wait for an encode on its behalf;
    // the second camera carries on as usual.
    Run(5);
    EXPECT_EQ(a_->encoders_->encoded(), encoded);
    // The same stream takes the source back without a new description.
    Attach(camera_a_, a_.get(), a_out_, kSsrcA);
    Run(5);
    EXPECT_GT(a_->encoders_->encoded(), encoded);
}

TEST_F(VideoChannelTest, DescriptionsThatDoNotFitAreRefused) {
    using enum RtpTransceiverDirection;
    std::string error;
    auto h264_only = Description(kRecvOnly, {});
    // The channel offered VP8 and its retransmission codec, so an answer with H264 alone leaves it
    // nothing to send with.
    h264_only->set_codecs({CreateVideoCodec(102, kH264CodecName)});
    EXPECT_FALSE(worker_->BlockingCall(
        [&] { return a_out_->SetRemoteContent(h264_only.get(), SdpType::kAnswer, error); }));
    EXPECT_NE(error.find("send parameters"), std::string::npos) << error;
    // A stream whose SSRC another stream has is refused; the channel keeps what it had.
    EXPECT_FALSE(worker_->BlockingCall([&] {
        // The second stream takes as its main SSRC the one the first stream already uses for
        // retransmissions.
        return a_in_->SetRemoteContent(
            Description(kSendOnly, {Single(kSsrcB, kRtxB), Single(kRtxB, 0xdead)}).get(),
            SdpType::kAnswer, error);
    }));
    Run(20);
    Drain();
    // At least 10 of the 20 new frames must be rendered, through the stream the channel had before
    // the refusal.
    EXPECT_TRUE(sink_a_.WaitFor(10));
}

}  // namespace
}  // namespace webrtc

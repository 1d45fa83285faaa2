// Voice channels made by the engine, joined to an RTP transport and set up from content
// descriptions (no SDP), between two sides whose transports are joined in memory: audio both
// ways, Enable gating, streams that come and go with the remote description, send parameters
// and frame transformers, and descriptions that do not fit.
#include "kit/pc/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/audio/testing/tone.h"
#include "kit/base/environment.h"
#include "kit/base/fake_clock.h"
#include "kit/base/thread.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/dtls/tests/fake_ice_transport.h"
#include "kit/media_base/media_constants.h"
#include "kit/pc/voice_engine.h"
#include "kit/pc/voice_media_channel.h"

namespace webrtc {
namespace {

// The SSRCs also name the channels: the fixture uses std::to_string of the value as the mid, so
// the sending channel on one side and the receiving one on the other have the same mid.
constexpr uint32_t kSsrcA = 0xa000'0001;
constexpr uint32_t kSsrcA2 = 0xa000'0002;
constexpr uint32_t kSsrcB = 0xb000'0001;

// The ids matter to the first test, which looks up id 1 for the audio level and id 3 for the
// transport sequence number in the receiving transport's map.
std::vector<RtpExtension> Extensions() {
    return {{RtpExtension::kAudioLevelUri, 1},
            {RtpExtension::kAbsSendTimeUri, 2},
            {RtpExtension::kTransportSequenceNumberUri, 3}};
}

Codec Opus() {
    Codec opus = CreateAudioCodec(111, "opus", 48000, 2);
    opus.SetParam("useinbandfec", 1);
    // With 20 ms packets, two 10 ms ticks fill one packet. Run(300) therefore gives about 15
    // packets and Run(1000) about 50, and the lower bounds in the tests (12, 45) sit a little
    // under that.
    opus.SetParam("ptime", 20);
    // Works together with the transport sequence number extension: the receiver reports on those
    // numbers, which gives the sender the acknowledged rate that the first test looks for.
    opus.AddFeedbackParam(FeedbackParam(kRtcpFbParamTransportCc));
    return opus;
}

StreamParams Stream(uint32_t ssrc) {
    StreamParams stream;
    stream.ssrcs = {ssrc};
    stream.cname = "cname";
    return stream;
}

// A description as the connection layer makes them, with the streams given.
std::unique_ptr<AudioContentDescription> Description(RtpTransceiverDirection direction,
                                                     const std::vector<uint32_t>& ssrcs,
                                                     std::vector<Codec> codecs = {Opus()}) {
    auto content = std::make_unique<AudioContentDescription>();
    content->set_rtp_header_extensions(Extensions());
    content->set_rtcp_mux(true);
    content->set_rtcp_reduced_size(true);
    content->set_codecs(std::move(codecs));
    content->set_bandwidth(-1);
    content->set_direction(direction);
    for (uint32_t ssrc : ssrcs) content->AddStream(Stream(ssrc));
    return content;
}

// Keeps every sample the stream played (first channel).
class CollectingSink : public AudioSinkInterface {
public:
    void OnData(const Data& audio) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < audio.samples_per_channel; ++i) {
            // The samples are interleaved, so the first channel is at every `channels`-th place:
            // with stereo input this reads indexes 0, 2, 4 and so on.
            samples.push_back(audio.data[i * audio.channels]);
        }
    }
    std::vector<int16_t> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves the store empty, so the next Take returns only what was played after this one.
        // Tests use that to throw away audio from an earlier phase.
        return std::exchange(samples, {});
    }
    std::mutex mutex;
    std::vector<int16_t> samples;
};

double Rms(std::span<const int16_t> samples) {
    double sum = 0;
    // Summed as double because one squared sample can reach 2^30, so an int sum could overflow
    // after two of them. An empty span gives 0 instead of a division by zero.
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Gives the stream its audio as a track's sink adapter would.
class ToneSource : public AudioSource {
public:
    explicit ToneSource(double frequency) : tone_(frequency, 48000) {}
    // As a source must: the sink hears that it is going.
    ~ToneSource() override {
        // The lock is held during OnClose, so the sink must not call SetSink from there: the mutex
        // is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_ != nullptr) sink_->OnClose();
    }
    void SetSink(Sink* sink) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = sink;
    }
    void Tick() {
        // 480 samples are 10 ms at 48 kHz, mono. The tone moves on even when no sink is attached,
        // so a source attached late starts in the middle of the wave.
        const std::vector<int16_t> pcm = tone_.Next(480);
        std::lock_guard<std::mutex> lock(mutex_);
        // Delivered under the lock, so once SetSink(nullptr) has returned no frame is still on its
        // way into the old sink.
        if (sink_ != nullptr) sink_->OnData(pcm.data(), 16, 48000, 1, 480, std::nullopt);
    }
    bool attached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sink_ != nullptr;
    }

private:
    test::SineGenerator tone_;
    std::mutex mutex_;
    Sink* sink_ = nullptr;
};

// Passes every frame back unchanged and counts them.
class CountingTransformer : public FrameTransformerInterface {
public:
    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
        // Counted before the callback is looked up, so a frame that arrives with no callback
        // registered is counted and then dropped.
        ++frames;
        scoped_refptr<TransformedFrameCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Takes a reference under the lock and calls it after the lock is released. The
            // callback stays alive during the call even if it is unregistered meanwhile, and it
            // may call back into this object without a deadlock.
            callback = callback_;
        }
        if (callback) callback->OnTransformedFrame(std::move(frame));
    }
    void RegisterTransformedFrameCallback(
        scoped_refptr<TransformedFrameCallback> callback) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
    }
    void UnregisterTransformedFrameCallback() override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = nullptr;
    }
    // Atomic so that a test can read it without the mutex while frames pass on another thread.
    std::atomic<int> frames{0};

private:
    std::mutex mutex_;
    scoped_refptr<TransformedFrameCallback> callback_;
};

// One side: a Call, an RTP transport over an in-memory ICE transport, an outgoing voice
// channel for its own SSRCs and an incoming one per remote SSRC, as the connection layer makes
// them.
class Side {
public:
    Side(Thread* worker, Thread* network, const std::string& name)
        : worker_(worker), network_(network), engine_(nullptr), ice_(name, network) {
        worker_->BlockingCall([&] {
            CallConfig config(env_);
            // The Call gets the engine's audio state, the same one whose audio transport Pull asks
            // for playout.
            config.audio_state = engine_.GetAudioState();
            call_ = Call::Create(config);
        });
        network_->BlockingCall([&] {
            rtp_transport_ = std::make_unique<RtpTransport>(true, env_.field_trials());
            rtp_transport_->SetRtpPacketTransport(&ice_);
            // All RTCP of the transport goes to the Call, as the connection layer routes it.
            rtp_transport_->SubscribeRtcpPacketReceived(
                this, [this](CopyOnWriteBuffer* packet, int64_t) {
                    // The packet is copied into the task, because the task runs later on the
                    // worker while the pointer is only the caller's. The Call is used on the
                    // worker thread, and this callback hands over to it.
                    worker_->PostTask(
                        [this, rtcp = *packet] { call_->Receiver()->DeliverRtcpPacket(rtcp); });
                });
        });
    }

    ~Side() {
        // Takes down in the reverse order of building. Channels go first because they are joined
        // to the transport and their media channels were made with the Call; the transport goes
        // before the Call because its RTCP callback posts tasks that use the Call.
        for (auto& channel : channels_) Destroy(std::move(channel));
        network_->BlockingCall([&] {
            rtp_transport_->UnsubscribeRtcpPacketReceived(this);
            // Unhooks the transport from ice_, which is a member and is destroyed later, after
            // this body has run.
            rtp_transport_->SetRtpPacketTransport(nullptr);
            rtp_transport_.reset();
        });
        worker_->BlockingCall([&] { call_.reset(); });
    }

    // A voice channel with the two descriptions applied and enabled.
    VoiceChannel* AddChannel(const std::string& mid, const AudioContentDescription& local,
                             const AudioContentDescription& remote) {
        // The channel is built on the worker, joined to the transport on the network thread, and
        // given its descriptions on the worker again, local offer before remote answer. Enable
        // comes last, when both descriptions are in place. The pointer returned is not owning:
        // channels_ keeps the channel until the Side is destroyed.
        std::unique_ptr<VoiceChannel> channel;
        worker_->BlockingCall([&] {
            AudioOptions options;
            // Playout starts behind the sender by at least this delay, so tests that judge the
            // sound look at the end of what was played rather than the start.
            options.audio_jitter_buffer_min_delay_ms = 50;
            channel = std::make_unique<VoiceChannel>(
                worker_, network_, nullptr,
                engine_.CreateSendChannel(env_, call_.get(), {}, options, {}),
                engine_.CreateReceiveChannel(env_, call_.get(), {}, options, {}), mid, false,
                CryptoOptions(), nullptr);
        });
        network_->BlockingCall([&] { channel->SetRtpTransport(rtp_transport_.get()); });
        std::string error;
        worker_->BlockingCall([&] {
            EXPECT_TRUE(channel->SetLocalContent(&local, SdpType::kOffer, error)) << error;
            EXPECT_TRUE(channel->SetRemoteContent(&remote, SdpType::kAnswer, error)) << error;
        });
        channel->Enable(true);
        channels_.push_back(std::move(channel));
        return channels_.back().get();
    }

    void Destroy(std::unique_ptr<VoiceChannel> channel) {
        if (!channel) return;
        // Undoes AddChannel step by step: stop the media, leave the transport on the network
        // thread, then delete on the worker, where the channel was made. A null channel is
        // accepted and ignored.
        channel->Enable(false);
        network_->BlockingCall([&] { channel->SetRtpTransport(nullptr); });
        worker_->BlockingCall([&] { channel.reset(); });
    }

    // One 10 ms playout pull, as the audio device makes it.
    void Pull() {
        // Room for 480 frames of two channels, 960 samples in all, at 4 bytes a frame. The mixed
        // output is thrown away; tests get their audio from the raw sinks, which are fed as a
        // result of this pull.
        std::vector<int16_t> out(960);
        size_t written = 0;
        engine_.GetAudioState()->audio_transport()->NeedMorePlayData(480, 4, 2, 48000, out.data(),
                                                                     written, nullptr, nullptr);
    }

    // Runs `f` on the worker and returns its result to the calling thread, which waits for it.
    template <typename F>
    auto OnWorker(F&& f) {
        return worker_->BlockingCall(std::forward<F>(f));
    }

    // Declared first, so it is built before the members below and destroyed after them; the Call
    // and the media channels are created from it.
    Environment env_ = CreateEnvironment();
    Thread* worker_;
    Thread* network_;
    VoiceEngine engine_;
    testing::FakeIceTransport ice_;
    std::unique_ptr<RtpTransport> rtp_transport_;
    std::unique_ptr<Call> call_;
    std::vector<std::unique_ptr<VoiceChannel>> channels_;
};

class VoiceChannelTest : public ::testing::Test {
protected:
    VoiceChannelTest() {
        // The threads must be running before a Side is made, since its constructor makes blocking
        // calls on both. The two sides share one worker and one network thread, so draining these
        // two covers the whole path.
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
        // Each direction has its own pair of one-way channels: send-only here answers to
        // receive-only at the other side. The descriptions are temporaries that last until
        // AddChannel returns, which is enough because its calls that use them are blocking.
        a_out_ = a_->AddChannel(std::to_string(kSsrcA), *Description(kSendOnly, {kSsrcA}),
                                *Description(kRecvOnly, {}));
        b_in_ = b_->AddChannel(std::to_string(kSsrcA), *Description(kRecvOnly, {}),
                               *Description(kSendOnly, {kSsrcA}));
        b_out_ = b_->AddChannel(std::to_string(kSsrcB), *Description(kSendOnly, {kSsrcB}),
                                *Description(kRecvOnly, {}));
        a_in_ = a_->AddChannel(std::to_string(kSsrcB), *Description(kRecvOnly, {}),
                               *Description(kSendOnly, {kSsrcB}));
        Attach(a_out_, kSsrcA, &tone_a_);
        Attach(b_out_, kSsrcB, &tone_b_);
        SetSink(a_in_, kSsrcB, &sink_a_);
        SetSink(b_in_, kSsrcA, &sink_b_);
    }

    ~VoiceChannelTest() override {
        // The sides go while the threads still run, because their destructors make blocking calls
        // on them. Only then can the threads be stopped.
        a_.reset();
        b_.reset();
        network_->Stop();
        worker_->Stop();
    }

    void Attach(BaseChannel* channel, uint32_t ssrc, ToneSource* source) {
        worker_->BlockingCall([&] {
            ASSERT_TRUE(
                channel->voice_media_send_channel()->SetAudioSend(ssrc, true, nullptr, source));
        });
    }
    void SetSink(BaseChannel* channel, uint32_t ssrc, CollectingSink* sink) {
        worker_->BlockingCall([&] {
            // The channel takes ownership of the sink it is given, so it gets a small forwarder,
            // and the collecting sink stays with the fixture, readable after the stream is gone.
            channel->voice_media_receive_channel()->SetRawAudioSink(
                ssrc, std::unique_ptr<AudioSinkInterface>(new ForwardingSink(sink)));
        });
    }

    // `ms` of audio each way: a frame in, everything it causes on both threads done, the clock
    // on, a playout pull on each side.
    void Run(int ms) {
        // One turn is 10 ms, so `ms` should be a multiple of 10; Run(25) would make three turns,
        // 30 ms.
        for (int t = 0; t < ms; t += 10) {
            tone_a_.Tick();
            tone_b_.Tick();
            // An empty blocking call returns after the tasks queued before it on that thread. Work
            // hops between worker and network, and one task may post another, so a single round
            // could leave some unfinished. Three rounds before the clock moves keep the packet
            // counts steady.
            for (int i = 0; i < 3; ++i) {
                worker_->BlockingCall([] {});
                network_->BlockingCall([] {});
            }
            clock_.AdvanceTime(TimeDelta::Millis(10));
            a_->Pull();
            b_->Pull();
        }
    }

    int64_t ReceivedBy(Side& side, BaseChannel* channel, uint32_t ssrc) {
        return side.OnWorker([&] {
            const auto* stream =
                static_cast<VoiceReceiveChannel*>(channel->voice_media_receive_channel())
                    ->stream(ssrc);
            // Returns -1 when there is no stream for the SSRC, and 0 when there is one that has
            // received nothing. The tests rely on the difference.
            return stream != nullptr ? stream->GetStats().packets_received : -1;
        });
    }

    // Owns nothing: hands frames to a sink the test keeps.
    class ForwardingSink : public AudioSinkInterface {
    public:
        explicit ForwardingSink(CollectingSink* to) : to_(to) {}
        void OnData(const Data& audio) override { to_->OnData(audio); }

    private:
        // Must outlive the stream that owns this forwarder. It does for the fixture's sinks, since
        // the fixture's destructor drops both sides before its members are destroyed.
        CollectingSink* to_;
    };

    // First of the members, so fake time is in force before the threads and sides are made and
    // until they are gone.
    ScopedFakeClock clock_;
    std::unique_ptr<Thread> worker_ = Thread::Create();
    std::unique_ptr<Thread> network_ = Thread::Create();
    std::unique_ptr<Side> a_;
    std::unique_ptr<Side> b_;
    VoiceChannel* a_out_ = nullptr;
    VoiceChannel* a_in_ = nullptr;
    VoiceChannel* b_out_ = nullptr;
    VoiceChannel* b_in_ = nullptr;
    // The two pitches differ so that a test can tell from the sound which side it came from.
    ToneSource tone_a_{440};
    ToneSource tone_b_{660};
    CollectingSink sink_a_;
    CollectingSink sink_b_;
};

TEST_F(VoiceChannelTest, AudioBothWaysThroughChannelsMadeFromDescriptions) {
    Run(1000);
    const std::vector<int16_t> at_b = sink_b_.Take();
    const std::vector<int16_t> at_a = sink_a_.Take();
    // One second is 48000 samples; 43200 or more must have been played, which leaves up to 100 ms
    // for gaps.
    ASSERT_GE(at_b.size(), 48000u * 9 / 10);
    ASSERT_GE(at_a.size(), 48000u * 9 / 10);
    // The second half: past the jitter buffer's start.
    const auto tail_b = std::span<const int16_t>(at_b).subspan(at_b.size() / 2);
    const auto tail_a = std::span<const int16_t>(at_a).subspan(at_a.size() / 2);
    // The search range of 300 to 800 Hz holds both tones, so audio that came back to its own
    // sender would show up as the wrong peak.
    EXPECT_NEAR(test::DominantFrequency(tail_b, 48000, 300, 800), 440, 5);
    EXPECT_NEAR(test::DominantFrequency(tail_a, 48000, 300, 800), 660, 5);
    // A loudness check beside the pitch: a faint trace of the tone would pass the frequency test
    // but not this one.
    EXPECT_GT(Rms(tail_b), 2000);
    EXPECT_GE(ReceivedBy(*b_, b_in_, kSsrcA), 45);
    EXPECT_GE(ReceivedBy(*a_, a_in_, kSsrcB), 45);
    // The transport parses the negotiated header extensions.
    network_->BlockingCall([&] {
        EXPECT_EQ(b_->rtp_transport_->header_extension_map().GetId(kRtpExtensionAudioLevel), 1);
        EXPECT_EQ(
            b_->rtp_transport_->header_extension_map().GetId(kRtpExtensionTransportSequenceNumber),
            3);
    });
    // Each side's feedback about what it receives reached the other's congestion control.
    a_->OnWorker([&] {
        EXPECT_TRUE(
            a_->call_->GetTransportControllerSend()->GetStats().acknowledged_rate.has_value());
    });
}

TEST_F(VoiceChannelTest, EnableFalseStopsPacketsAndPlayoutAndTrueResumesThem) {
    Run(300);
    const int64_t before = ReceivedBy(*b_, b_in_, kSsrcA);
    ASSERT_GT(before, 0);
    a_out_->Enable(false);
    Run(300);
    // An exact match is possible because Run drains both threads on each turn, so no packet sent
    // before the switch is still in flight. The tone keeps ticking meanwhile; only the channel
    // holds it back.
    EXPECT_EQ(ReceivedBy(*b_, b_in_, kSsrcA), before);
    a_out_->Enable(true);
    Run(300);
    EXPECT_GE(ReceivedBy(*b_, b_in_, kSsrcA), before + 12);

    // Off on the receiving side: the packets still come, but nothing is played.
    sink_b_.Take();
    // The sink was emptied just before, so anything found after the next Run was played while the
    // channel was off.
    b_in_->Enable(false);
    Run(200);
    EXPECT_TRUE(sink_b_.Take().empty());
    b_in_->Enable(true);
    Run(200);
    EXPECT_FALSE(sink_b_.Take().empty());
}

TEST_F(VoiceChannelTest, MutedSendStreamKeepsSendingSilence) {
    Run(300);
    worker_->BlockingCall([&] {
        // The second argument mutes while the source stays attached, so the stream goes on getting
        // frames and sending packets: 500 ms is about 25, and at least 20 must arrive.
        ASSERT_TRUE(
            a_out_->voice_media_send_channel()->SetAudioSend(kSsrcA, false, nullptr, &tone_a_));
    });
    const int64_t before = ReceivedBy(*b_, b_in_, kSsrcA);
    Run(500);
    EXPECT_GE(ReceivedBy(*b_, b_in_, kSsrcA), before + 20);
    const std::vector<int16_t> played = sink_b_.Take();
    // Looks only at the last 9600 samples, 200 ms, because what was played earlier still has the
    // tone from before the mute. An RMS below 50 compares with over 2000 for the audible tone.
    EXPECT_LT(Rms(std::span<const int16_t>(played).last(9600)), 50);
    // Detaching the source stops the audio into the stream.
    worker_->BlockingCall([&] {
        ASSERT_TRUE(
            a_out_->voice_media_send_channel()->SetAudioSend(kSsrcA, true, nullptr, nullptr));
    });
    // A null source makes the stream take its sink off the old source, which is what attached()
    // reports.
    EXPECT_FALSE(tone_a_.attached());
}

TEST_F(VoiceChannelTest, RemoteDescriptionAddsAndRemovesReceiveStreams) {
    using enum RtpTransceiverDirection;
    std::string error;
    // A now sends a second stream; B's incoming channel learns of it from its remote description.
    ToneSource second(880);
    worker_->BlockingCall([&] {
        ASSERT_TRUE(a_out_->SetLocalContent(Description(kSendOnly, {kSsrcA, kSsrcA2}).get(),
                                            SdpType::kOffer, error))
            << error;
        // `second` is local to the test, so it dies before the fixture's sides while the stream is
        // still attached to it. Its destructor then tells the stream through OnClose.
        ASSERT_TRUE(
            a_out_->voice_media_send_channel()->SetAudioSend(kSsrcA2, true, nullptr, &second));
    });
    // Run ticks only the fixture's two tones, so the third is ticked here before each 10 ms step
    // to keep it in pace with the clock.
    auto run = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            second.Tick();
            Run(10);
        }
    };
    run(300);
    EXPECT_EQ(ReceivedBy(*b_, b_in_, kSsrcA2), -1);  // not announced: no stream for it
    worker_->BlockingCall([&] {
        ASSERT_TRUE(b_in_->SetRemoteContent(Description(kSendOnly, {kSsrcA, kSsrcA2}).get(),
                                            SdpType::kAnswer, error))
            << error;
    });
    run(300);
    const int64_t second_received = ReceivedBy(*b_, b_in_, kSsrcA2);
    EXPECT_GE(second_received, 12);
    // Removed again: its stream is gone, the first one carries on.
    const int64_t first_before = ReceivedBy(*b_, b_in_, kSsrcA);
    worker_->BlockingCall([&] {
        // A description lists the full set of streams, not a change to it: leaving out kSsrcA2 is
        // what removes its stream, and repeating kSsrcA keeps that one with its packet count.
        ASSERT_TRUE(b_in_->SetRemoteContent(Description(kSendOnly, {kSsrcA}).get(),
                                            SdpType::kAnswer, error))
            << error;
    });
    // A baseline is needed, because packets of the second stream that came before it was announced
    // may already be in this count.
    const uint64_t unknown_before =
        b_->OnWorker([&] { return b_->call_->GetStats().rtp_packets_unknown_ssrc; });
    run(300);
    EXPECT_EQ(ReceivedBy(*b_, b_in_, kSsrcA2), -1);
    EXPECT_GE(ReceivedBy(*b_, b_in_, kSsrcA), first_before + 12);
    // Its packets still reach the transport but no stream takes them.
    EXPECT_GE(b_->OnWorker([&] { return b_->call_->GetStats().rtp_packets_unknown_ssrc; }),
              unknown_before + 12);
}

TEST_F(VoiceChannelTest, SendParametersHoldOneEncodingAndActiveGatesSending) {
    worker_->BlockingCall([&] {
        VoiceMediaSendChannelInterface* send = a_out_->voice_media_send_channel();
        RtpParameters parameters = send->GetRtpSendParameters(kSsrcA);
        ASSERT_EQ(parameters.encodings.size(), 1u);
        EXPECT_EQ(parameters.encodings[0].ssrc, kSsrcA);
        // An SSRC with no send stream gives parameters without encodings, so callers can tell it
        // from a real stream, which has one.
        EXPECT_TRUE(send->GetRtpSendParameters(0x1234).encodings.empty());

        RtpParameters two = parameters;
        // The number of encodings is fixed by the stream; a set with another count is refused as a
        // whole, and the valid change below starts from the untouched copy.
        two.encodings.push_back({});
        EXPECT_EQ(send->SetRtpSendParameters(kSsrcA, two, nullptr).type(),
                  RTCErrorType::INVALID_MODIFICATION);
        parameters.encodings[0].active = false;
        // Starts as an error so that NONE afterwards proves the callback ran. It is checked right
        // after the call, so the callback has to run before SetRtpSendParameters returns.
        RTCErrorType told = RTCErrorType::INTERNAL_ERROR;
        EXPECT_TRUE(
            send->SetRtpSendParameters(kSsrcA, parameters, [&](RTCError e) { told = e.type(); })
                .ok());
        EXPECT_EQ(told, RTCErrorType::NONE);
        EXPECT_FALSE(send->GetRtpSendParameters(kSsrcA).encodings[0].active);
    });
    Run(300);
    // Zero, not -1: the receive stream exists, but nothing was sent to it, as sending was switched
    // off before the first Run.
    EXPECT_EQ(ReceivedBy(*b_, b_in_, kSsrcA), 0);
}

TEST_F(VoiceChannelTest, FrameTransformersSeeEveryFrameBothWays) {
    auto sender = make_ref_counted<CountingTransformer>();
    auto receiver = make_ref_counted<CountingTransformer>();
    worker_->BlockingCall([&] {
        // Installed before the first Run, so the counts cover the stream from its first frame.
        a_out_->voice_media_send_channel()->SetEncoderToPacketizerFrameTransformer(kSsrcA, sender);
        b_in_->voice_media_receive_channel()->SetDepacketizerToDecoderFrameTransformer(kSsrcA,
                                                                                       receiver);
    });
    Run(1000);
    EXPECT_GE(sender->frames.load(), 48);
    EXPECT_GE(receiver->frames.load(), 45);
    // The receiving side can only see frames that the sending side let through, and some may still
    // be waiting when the run ends.
    EXPECT_LE(receiver->frames.load(), sender->frames.load());
    const std::vector<int16_t> played = sink_b_.Take();
    // The last 24000 samples are the final 500 ms, well past the start of playout; the tone there
    // shows that frames handed back by both transformers still decode.
    EXPECT_NEAR(
        test::DominantFrequency(std::span<const int16_t>(played).last(24000), 48000, 300, 800), 440,
        5);
    // Taken out again: frames pass on without it.
    worker_->BlockingCall([&] {
        a_out_->voice_media_send_channel()->SetEncoderToPacketizerFrameTransformer(kSsrcA, nullptr);
    });
    const int sent_through = sender->frames.load();
    Run(200);
    EXPECT_EQ(sender->frames.load(), sent_through);
    // Counts from the start of the test: 1200 ms is about 60 packets, so 55 shows that packets
    // kept coming after the transformer was taken out.
    EXPECT_GE(ReceivedBy(*b_, b_in_, kSsrcA), 55);
}

TEST_F(VoiceChannelTest, DescriptionsThatDoNotFitAreRefused) {
    using enum RtpTransceiverDirection;
    struct Case {
        std::string name;
        bool local;
        std::unique_ptr<MediaContentDescription> content;
        // Only a part of the message is matched, so its wording around that part is free to
        // change.
        std::string error_part;
    };
    std::vector<Case> cases;
    cases.push_back({"none", true, nullptr, "No local content"});
    cases.push_back({"video", false, std::make_unique<VideoContentDescription>(), "is not audio"});
    // A remote side that offers only PCMU leaves nothing the Opus sender can use, so the failure
    // comes from setting the send parameters rather than from the type of content.
    cases.push_back({"no Opus to send", false,
                     Description(kRecvOnly, {}, {CreateAudioCodec(0, "PCMU", 8000, 1)}),
                     "send parameters"});
    // Taken by reference because a Case owns its content and cannot be copied. The error string is
    // new for each case, so a message left by one cannot satisfy the next.
    for (Case& c : cases) {
        std::string error;
        const bool ok = worker_->BlockingCall([&] {
            return c.local ? a_out_->SetLocalContent(c.content.get(), SdpType::kOffer, error)
                           : a_out_->SetRemoteContent(c.content.get(), SdpType::kAnswer, error);
        });
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    }
    // The channel kept what it had: audio still flows.
    Run(300);
    EXPECT_GE(ReceivedBy(*b_, b_in_, kSsrcA), 12);
}

}  // namespace
}  // namespace webrtc

// The Call on a real worker thread: audio handed in on the capture thread passes the pacer on
// the worker, while RTCP and sent-packet notices come from a network thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/testing/tone.h"
#include "kit/base/environment.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/call.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet_received.h"

namespace webrtc {
namespace {

constexpr uint32_t kSsrc = 0x5eed'0001;

// Takes packets on the worker; the test reads them after the worker is done.
class RecordingTransport : public Transport {
public:
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rtp_.emplace_back(packet.begin(), packet.end());
        ids_.push_back(options.packet_id);
        return true;
    }
    bool SendRtcp(std::span<const uint8_t>) override { return true; }

    std::vector<std::vector<uint8_t>> rtp() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rtp_;
    }
    std::vector<int64_t> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> rtp_;
    std::vector<int64_t> ids_;
};

TEST(CallThreadsTest, CaptureThreadPacketsReachTheTransportThroughTheWorker) {
    auto worker = Thread::Create();
    auto network = Thread::Create();
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(network->Start());
    RecordingTransport transport;
    const std::vector<RtpExtension> extensions = {{RtpExtension::kTransportSequenceNumberUri, 3},
                                                  {RtpExtension::kAbsSendTimeUri, 2}};

    std::unique_ptr<Call> call;
    AudioSendStream* stream = nullptr;
    worker->BlockingCall([&] {
        call = Call::Create(CallConfig(CreateEnvironment()));
        AudioSendStream::Config config;
        config.ssrc = kSsrc;
        config.extensions = extensions;
        config.transport = &transport;
        stream = call->CreateAudioSendStream(std::move(config));
        stream->Start();
    });

    // 2 s of audio as fast as the capture thread can hand it in, while the network thread
    // posts RTCP and sent-packet notices to the worker.
    std::atomic<bool> done{false};
    std::thread rtcp_thread([&] {
        rtcp::ReceiverReport report;
        report.SetSenderSsrc(0x1);
        rtcp::ReportBlock block;
        block.SetMediaSsrc(kSsrc);
        report.AddReportBlock(block);
        const std::vector<uint8_t> bytes = report.Build();
        int64_t id = 1;
        while (!done.load()) {
            network->BlockingCall([&] {
                worker->PostTask([&call, bytes, id] {
                    call->Receiver()->DeliverRtcpPacket(
                        CopyOnWriteBuffer(std::span<const uint8_t>(bytes)));
                    call->OnSentPacket(SentPacketInfo(id, TimeMillis()));
                });
            });
            ++id;
        }
    });
    test::SineGenerator tone(440, 48000);
    for (int i = 0; i < 200; ++i) {
        const std::vector<int16_t> pcm = tone.Next(480);
        stream->OnData(pcm.data(), 16, 48000, 1, 480, std::nullopt);
    }
    done = true;
    rtcp_thread.join();
    // Audio does not wait for the pacer's budget: once the worker has run what was posted,
    // every packet is out.
    worker->BlockingCall([] {});

    const auto packets = transport.rtp();
    const auto ids = transport.ids();
    ASSERT_EQ(packets.size(), 100u);
    const RtpHeaderExtensionMap map(extensions);
    for (size_t i = 0; i < packets.size(); ++i) {
        RtpPacketReceived packet(&map);
        ASSERT_TRUE(packet.Parse(packets[i].data(), packets[i].size()));
        uint16_t number = 0;
        ASSERT_TRUE(packet.GetExtension<TransportSequenceNumber>(&number));
        // Numbered by the pacer in the order they left, and in sequence order.
        EXPECT_EQ(ids[i], static_cast<int64_t>(i) + 1);
        EXPECT_EQ(number, static_cast<uint16_t>(i + 1));
        if (i > 0) {
            RtpPacketReceived previous(&map);
            ASSERT_TRUE(previous.Parse(packets[i - 1].data(), packets[i - 1].size()));
            EXPECT_EQ(static_cast<uint16_t>(previous.SequenceNumber() + 1),
                      packet.SequenceNumber());
        }
    }
    worker->BlockingCall([&] {
        call->DestroyAudioSendStream(stream);
        call.reset();
    });
    network->Stop();
    worker->Stop();
}

}  // namespace
}  // namespace webrtc

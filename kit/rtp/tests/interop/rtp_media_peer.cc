// A kit media endpoint over ICE, DTLS-SRTP and RTP (no SCTP), driven over stdin/stdout with one
// JSON object per line, for pairing with another WebRTC implementation.
//
// Receiving, it depacketizes what arrives into frames and decodes them with the kit's decoders
// (video) and libopus (audio), asks for lost video packets with generic NACKs and takes their
// RTX resends. Sending, it encodes a moving picture with the kit's encoder and a tone with
// libopus, packetizes them, keeps the video packets in a history and answers NACKs with RTX and
// picture loss with a key frame. Each way it can lose one video packet on purpose to see the
// repair work.
//
// Out: {"type":"params","ufrag","pwd","fingerprint","audio_ssrc","video_ssrc","rtx_ssrc"},
//      {"type":"candidate","candidate"}, {"type":"dtls","state"},
//      {"type":"stats", ...counters} about every 200 ms.
// In:  {"type":"params","ufrag","pwd","fingerprint","audio_pt","video_pt","rtx_pt",
//       "video_codec","drop_video_packet","drop_sent_video_packet"},
//      {"type":"candidate","candidate"}, {"type":"quit"}.
// Argument: the DTLS role, "client" or "server". The kit side is ICE-controlled.
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <string>

#include "kit/base/time_utils.h"
#include "kit/dtls/tests/interop/json_peer_transport.h"
#include "kit/rtp/nack_generator.h"
#include "kit/rtp/rtcp_common_header.h"
#include "kit/rtp/rtp_packet_history.h"
#include "kit/rtp/rtp_format_opus.h"
#include "kit/rtp/rtp_video_frame_assembler.h"
#include "kit/rtp/rtx.h"
#include "kit/video/video_error_codes.h"
#include "encoded_sequence.h"
#include "test_sequence.h"

namespace {

using namespace webrtc;
using testing::EmitJson;

// Names this endpoint as the sender of RTCP feedback; the media streams have their own SSRCs
// below.
constexpr uint32_t kLocalSsrc = 0x4b495421;
constexpr uint32_t kAudioSsrc = 0x4b490001;
constexpr uint32_t kVideoSsrc = 0x4b490002;
constexpr uint32_t kRtxSsrc = 0x4b490003;
constexpr int kSendWidth = 320;
constexpr int kSendHeight = 240;
// Limits an RTP packet before SRTP adds its authentication tag.
constexpr size_t kMtu = 1200;
constexpr int kOpusFrameSamples = 960;  // 20 ms
constexpr size_t kMaxOpusPacket = 1275;
constexpr TimeDelta kTick = TimeDelta::Millis(20);
constexpr int kStatsEveryTicks = 10;
// 120 ms at 48 kHz, the longest an Opus packet can last, counted per channel.
constexpr int kOpusMaxSamples = 5760;

// High byte first, the network order in which RTP and RTCP fields are sent.
void AppendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
    AppendU16(out, static_cast<uint16_t>(value >> 16));
    AppendU16(out, static_cast<uint16_t>(value));
}

// An empty receiver report (RFC 3550 6.4.2) to lead a compound packet.
void AppendEmptyReceiverReport(std::vector<uint8_t>& out) {
    // Version 2 with no report blocks, type 201. RTCP lengths count 32-bit words minus one, so 1
    // stands for the header and the SSRC, 8 bytes.
    out.insert(out.end(), {0x80, 201, 0, 1});
    AppendU32(out, kLocalSsrc);
}

// Generic NACK (RFC 4585 6.2.1): one PID/BLP pair per run of 17 numbers.
std::vector<uint8_t> NackPacket(uint32_t media_ssrc, const std::vector<uint16_t>& seqs) {
    std::vector<std::pair<uint16_t, uint16_t>> items;
    for (uint16_t seq : seqs) {
        // The 16-bit cast makes the distance survive the wrap: from 65535 to 2 is 3. It also turns
        // a step backwards into a large distance, so numbers should come in ascending order to
        // share pairs.
        if (!items.empty() && static_cast<uint16_t>(seq - items.back().first) <= 16 &&
            seq != items.back().first) {
            items.back().second |= static_cast<uint16_t>(1 << (static_cast<uint16_t>(seq - items.back().first) - 1));
        } else {
            items.emplace_back(seq, 0);
        }
    }
    std::vector<uint8_t> out;
    AppendEmptyReceiverReport(out);
    out.insert(out.end(), {0x81, 205});
    // One header word, two SSRCs and one word per pair, minus one: two pairs give a length of 4.
    AppendU16(out, static_cast<uint16_t>(2 + items.size()));
    AppendU32(out, kLocalSsrc);
    AppendU32(out, media_ssrc);
    for (const auto& [pid, blp] : items) {
        AppendU16(out, pid);
        AppendU16(out, blp);
    }
    return out;
}

// Picture loss indication (RFC 4585 6.3.1).
std::vector<uint8_t> PliPacket(uint32_t media_ssrc) {
    std::vector<uint8_t> out;
    AppendEmptyReceiverReport(out);
    // Three words in all, the header and two SSRCs, hence the length of 2.
    out.insert(out.end(), {0x81, 206, 0, 2});
    AppendU32(out, kLocalSsrc);
    AppendU32(out, media_ssrc);
    return out;
}

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The sequence numbers a generic NACK (RFC 4585 6.2.1) asks for, when `packet` is one for
// `media_ssrc`.
std::vector<uint16_t> ParseNack(const rtcp::CommonHeader& packet, uint32_t media_ssrc) {
    std::vector<uint16_t> seqs;
    // Twelve bytes are the two SSRCs and one pair, the least a usable NACK holds; the check also
    // covers the SSRC read below.
    if (packet.type() != 205 || packet.fmt() != 1 || packet.payload_size_bytes() < 12) return seqs;
    const uint8_t* p = packet.payload();
    if (ReadU32(p + 4) != media_ssrc) return seqs;
    for (size_t at = 8; at + 4 <= packet.payload_size_bytes(); at += 4) {
        const uint16_t pid = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
        const uint16_t blp = static_cast<uint16_t>(p[at + 2] << 8 | p[at + 3]);
        seqs.push_back(pid);
        for (int bit = 0; bit < 16; ++bit) {
            // The cast wraps past 65535, so PID 65535 with bit 0 set asks for number 0.
            if (blp & (1 << bit)) seqs.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
    }
    return seqs;
}

// Running totals since the start, apart from the sizes and `audio_rms`, which hold the latest
// value, and `dropped`, which is a setting.
struct Stats {
    int audio_packets = 0;
    int audio_invalid = 0;
    int audio_decoded_ms = 0;
    double audio_rms = 0;
    int video_packets = 0;
    int video_frames = 0;
    int video_key_frames = 0;
    int video_decoded = 0;
    int decode_errors = 0;
    // The size of the last decoded picture, whereas the key frame size below comes from the
    // assembled frame before decoding; the two can be compared.
    int width = 0;
    int height = 0;
    int key_frame_width = 0;
    int key_frame_height = 0;
    // Zero-based index of the incoming video packet to lose, set by "params". The packet count
    // starts at 0, so -1 matches none.
    int dropped = -1;
    int nacks_sent = 0;
    int rtx_packets = 0;
    int rtx_recovered = 0;
    int plis_sent = 0;
    int sent_audio_packets = 0;
    int sent_video_frames = 0;
    int sent_video_packets = 0;
    int nacks_received = 0;
    int rtx_sent = 0;
    int rtx_sent_for_dropped = 0;
    int plis_received = 0;
};

// Plays both ends of a media session. Incoming RTP goes through the assembler to the decoder, with
// NACKs and PLIs as the answer to loss; outgoing media is made in Tick, and the encoder hands its
// images back through OnEncodedImage. The RTCP handler links the two by turning the other side's
// feedback into resends and key frames.
class Peer : public RtpPacketSinkInterface, public DecodedImageCallback, public EncodedImageCallback {
public:
    Peer(Thread* thread, SSLRole dtls_role) : thread_(thread), transport_(thread, dtls_role) {}

    // Codecs and payload types are unknown until "params" arrives, so only the transport, the Opus
    // codecs and the timer start here. Tick tests the later members for null before using them.
    void Start() {
        transport_.Start({{"audio_ssrc", kAudioSsrc}, {"video_ssrc", kVideoSsrc}, {"rtx_ssrc", kRtxSsrc}});
        srtp_ = transport_.srtp();
        srtp_->SubscribeRtcpPacketReceived(this, [this](CopyOnWriteBuffer* packet, int64_t) { OnRtcp(*packet); });
        srtp_->SubscribeReadyToSend(this, [this](bool ready) { ready_to_send_ = ready; });
        int error = 0;
        // Decodes to stereo whatever the sender used, so `pcm` in OnAudio holds two values per
        // sample; the encoder is mono.
        opus_ = opus_decoder_create(48000, 2, &error);
        opus_encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
        thread_->PostDelayedTask([this] { Tick(); }, kTick);
    }

    // The RTP sink is removed before the decoder goes, so no packet can reach a destroyed one.
    // `srtp_` belongs to the transport and is cleared before that stops, and `stopped_` keeps a
    // Tick still in the queue from using either.
    void Stop() {
        stopped_ = true;
        srtp_->UnregisterRtpDemuxerSink(this);
        srtp_ = nullptr;
        decoder_.reset();
        if (encoder_) encoder_->Release();
        encoder_.reset();
        if (opus_encoder_) opus_encoder_destroy(opus_encoder_);
        opus_encoder_ = nullptr;
        transport_.Stop();
        if (opus_) opus_decoder_destroy(opus_);
        opus_ = nullptr;
    }

    bool Handle(const boost::json::object& o) {
        const std::string type(o.at("type").as_string());
        if (type == "params") {
            audio_pt_ = static_cast<uint8_t>(o.at("audio_pt").as_int64());
            video_pt_ = static_cast<uint8_t>(o.at("video_pt").as_int64());
            rtx_pt_ = static_cast<uint8_t>(o.at("rtx_pt").as_int64());
            stats_.dropped = static_cast<int>(o.at("drop_video_packet").as_int64());
            drop_sent_ = static_cast<int>(o.at("drop_sent_video_packet").as_int64());
            codec_ = PayloadStringToCodecType(std::string(o.at("video_codec").as_string()));
            // Reads `codec_` and the video and RTX payload types, so it has to follow their
            // assignment.
            StartEncoder();
            assembler_ = std::make_unique<RtpVideoFrameAssembler>(codec_);
            decoder_ = test::CreateTestVideoDecoder(codec_, transport_.env());
            decoder_->RegisterDecodeCompleteCallback(this);
            VideoDecoder::Settings settings;
            settings.set_codec_type(codec_);
            decoder_->Configure(settings);
            RtpDemuxerCriteria criteria;
            criteria.payload_types() = {audio_pt_, video_pt_, rtx_pt_};
            // Registered only now, because OnVideo uses the assembler and decoder without a null
            // test.
            srtp_->RegisterRtpDemuxerSink(criteria, this);
            // Comes last, so the connection cannot be set up before the receiving side is ready.
            transport_.SetRemoteParameters(o);
        } else if (type == "candidate") {
            transport_.AddRemoteCandidate(o);
        }
        return true;
    }

    void OnRtpPacket(const RtpPacketReceived& packet) override {
        if (packet.PayloadType() == audio_pt_) {
            OnAudio(packet);
        } else if (packet.PayloadType() == video_pt_) {
            // Learned from the stream itself, and before the deliberate loss below, so that
            // feedback and RTX work even if the first packet is the one lost.
            video_ssrc_ = packet.Ssrc();
            // Compares the count before this packet, so a setting of 5 loses the sixth. Returning
            // early hides the packet from the NACK generator too, which then finds the gap when a
            // later one arrives.
            if (stats_.video_packets++ == stats_.dropped) {
                dropped_seq_ = packet.SequenceNumber();
                return;
            }
            OnVideo(packet, false);
        } else if (packet.PayloadType() == rtx_pt_ && video_ssrc_) {
            // Cheap to build for each packet, as the receiver keeps no state between calls. Until
            // a video packet has shown the media SSRC, RTX packets are ignored.
            RtxReceiver rtx(*video_ssrc_, {{rtx_pt_, video_pt_}});
            const auto original = rtx.Unwrap(packet);
            if (!original) return;  // padding sent to probe bandwidth
            ++stats_.rtx_packets;
            if (dropped_seq_ && original->SequenceNumber() == *dropped_seq_) ++stats_.rtx_recovered;
            OnVideo(*original, true);
        }
    }

    int32_t Decoded(VideoFrame& frame) override {
        ++stats_.video_decoded;
        stats_.width = frame.width();
        stats_.height = frame.height();
        return 0;
    }

    // Called by the encoder for each finished image: splits it into RTP packets, stores each in
    // the history and sends it. Sequence numbers run on from image to image through `video_seq_`.
    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
        ++stats_.sent_video_frames;
        const RTPVideoHeader header = video_headers_.Build(image, *info);
        // With the 12-byte fixed header and the 2 reserved bytes, 1200 leaves 1186 for payload. A
        // full packet wrapped for RTX is then exactly 1200 bytes, which Wrap still accepts.
        PayloadSizeLimits limits;
        // Room for the RTX sequence number a resend adds.
        limits.max_payload_len = kMtu - RtpPacketToSend::kFixedHeaderSize - 2;
        auto packetizer = RtpPacketizer::Create(codec_, {image.data(), image.size()}, limits, header);
        if (!packetizer) return Result(Result::ERROR_SEND_FAILED);
        while (packetizer->NumPackets() > 0) {
            RtpPacketToSend packet(nullptr, kMtu);
            packet.SetPayloadType(video_pt_);
            packet.SetSequenceNumber(video_seq_++);
            packet.SetTimestamp(image.RtpTimestamp());
            packet.SetSsrc(kVideoSsrc);
            if (!packetizer->NextPacket(&packet)) break;
            // Stored before the deliberate loss below, so that the lost packet can still be found
            // when the other side asks for it.
            history_.PutRtpPacket(packet, Now());
            // The skipped packet has already used its sequence number, so the receiver sees a gap
            // and can send a NACK.
            if (stats_.sent_video_packets++ == drop_sent_) {
                dropped_sent_seq_ = packet.SequenceNumber();
                continue;
            }
            Send(packet);
        }
        return Result(Result::OK);
    }

private:
    // The one clock for both the packet history and the NACK generator, so their times can be
    // compared.
    Timestamp Now() const { return Timestamp::Millis(TimeMillis()); }

    void StartEncoder() {
        encoder_ = test::CreateTestVideoEncoder(codec_, transport_.env());
        encoder_->RegisterEncodeCompleteCallback(this);
        test::InitTestEncoder(*encoder_, codec_, kSendWidth, kSendHeight, 500);
        rtx_sender_ = std::make_unique<RtxSender>(kRtxSsrc, std::map<uint8_t, uint8_t>{{video_pt_, rtx_pt_}}, 2000);
    }

    // Sending takes a pointer to a modifiable buffer, so a local one is passed and the packet
    // itself stays const.
    void Send(const RtpPacketToSend& packet) {
        CopyOnWriteBuffer buffer = packet.Buffer();
        srtp_->SendRtpPacket(&buffer, PacketOptions(), 0);
    }

    // 20 ms of a 330 Hz tone, and every other time a video frame.
    void SendMedia() {
        int16_t pcm[kOpusFrameSamples];
        // The phase runs on from call to call, so the tone has no jump between packets.
        for (int i = 0; i < kOpusFrameSamples; ++i, ++tone_phase_) {
            pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330 * tone_phase_ / 48000.0));
        }
        uint8_t opus_packet[kMaxOpusPacket];
        // The result is negative on error. It is raised to 0 before the conversion to size_t,
        // which would otherwise make it huge, and the test for a positive size below then skips
        // sending.
        const int size = opus_encode(opus_encoder_, pcm, kOpusFrameSamples, opus_packet, sizeof(opus_packet));
        PayloadSizeLimits limits;
        RtpPacketizerOpus packetizer({opus_packet, static_cast<size_t>(std::max(size, 0))}, limits);
        RtpPacketToSend packet(nullptr);
        packet.SetPayloadType(audio_pt_);
        packet.SetSequenceNumber(audio_seq_++);
        packet.SetTimestamp(audio_timestamp_);
        packet.SetSsrc(kAudioSsrc);
        // Advances even if nothing was sent, because those 20 ms have passed all the same.
        audio_timestamp_ += kOpusFrameSamples;
        if (size > 0 && packetizer.NextPacket(&packet)) {
            Send(packet);
            ++stats_.sent_audio_packets;
        }
        // Every second tick is 40 ms, about 25 video frames a second. Tick 10 encodes picture 5.
        if (ticks_ % 2 != 0) return;
        const int index = ticks_ / 2;
        const std::vector<VideoFrameType> types = {key_frame_requested_ ? VideoFrameType::kVideoFrameKey
                                                                        : VideoFrameType::kVideoFrameDelta};
        // Cleared before encoding, so one request yields one key frame. It starts out true, which
        // makes the first frame a key frame.
        key_frame_requested_ = false;
        // Milliseconds times 90 give the 90 kHz video clock; the cast lets it wrap at 32 bits as
        // RTP timestamps do.
        encoder_->Encode(VideoFrame::Builder()
                             .set_video_frame_buffer(test::MovingPicture(kSendWidth, kSendHeight, index))
                             .set_rtp_timestamp(static_cast<uint32_t>(90 * TimeMillis()))
                             .build(),
                         &types);
    }

    void OnRtcp(const CopyOnWriteBuffer& bytes) {
        rtcp::CommonHeader packet;
        const uint8_t* end = bytes.data() + bytes.size();
        for (const uint8_t* at = bytes.data(); at < end; at = packet.NextPacket()) {
            // The length in the header leads to the next packet, so after one that does not parse
            // the rest of the compound cannot be located.
            if (!packet.Parse(at, static_cast<size_t>(end - at))) return;
            const std::vector<uint16_t> nacked = ParseNack(packet, kVideoSsrc);
            if (!nacked.empty()) ++stats_.nacks_received;
            for (uint16_t seq : nacked) {
                // Null when the history has no packet to give for that number; the request is then
                // passed over.
                const RtpPacketToSend* original = history_.GetPacketForRetransmission(seq, Now());
                if (!original || !rtx_sender_) continue;
                if (auto rtx = rtx_sender_->Wrap(*original, kMtu)) {
                    Send(*rtx);
                    ++stats_.rtx_sent;
                    // Counts apart the resend of the packet lost on purpose, which shows that the
                    // repair was asked for and answered.
                    if (dropped_sent_seq_ && seq == *dropped_sent_seq_) ++stats_.rtx_sent_for_dropped;
                }
            }
            // The media SSRC is the second word after the RTCP header, so 8 bytes must be present
            // before it is read.
            const bool media_is_ours =
                packet.payload_size_bytes() >= 8 && ReadU32(packet.payload() + 4) == kVideoSsrc;
            if (packet.type() == 206 && (packet.fmt() == 1 || packet.fmt() == 4) && media_is_ours) {
                ++stats_.plis_received;
                // Only sets a flag: SendMedia makes the key frame at its next video tick, so
                // several requests before then cost one key frame.
                key_frame_requested_ = true;
            }
        }
    }

    void OnAudio(const RtpPacketReceived& packet) {
        ++stats_.audio_packets;
        const auto info = ParseOpusPacket(packet.payload());
        if (!info) {
            ++stats_.audio_invalid;
            return;
        }
        int16_t pcm[2 * kOpusMaxSamples];
        const int samples = opus_decode(opus_, packet.payload().data(),
                                        static_cast<opus_int32>(packet.payload_size()), pcm, kOpusMaxSamples, 0);
        // The decoded length has to match the duration read from the packet itself. Opus errors
        // are negative, so they fail this test too.
        if (samples != info->duration()) {
            ++stats_.audio_invalid;
            return;
        }
        double sum = 0;
        // Both channels are interleaved, hence 2 * samples values, and the mean below divides by
        // the same number.
        for (int i = 0; i < 2 * samples; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
        stats_.audio_rms = std::sqrt(sum / (2.0 * samples));
        // 48 samples are a millisecond, so a 960-sample packet adds 20.
        stats_.audio_decoded_ms += samples / 48;
    }

    // Takes packets that came directly and those unwrapped from RTX. One packet can complete
    // several frames, when it fills the gap that held up later ones.
    void OnVideo(const RtpPacket& packet, bool recovered) {
        auto result = assembler_->InsertPacket(packet);
        for (auto& frame : result.frames) {
            ++stats_.video_frames;
            if (frame.image.IsKey()) {
                ++stats_.video_key_frames;
                stats_.key_frame_width = static_cast<int>(frame.image._encodedWidth);
                stats_.key_frame_height = static_cast<int>(frame.image._encodedHeight);
            }
            if (decoder_->Decode(frame.image, false, 0) != WEBRTC_VIDEO_CODEC_OK) ++stats_.decode_errors;
        }
        // `recovered` tells the generator that the number arrived through RTX and not in the
        // original stream.
        const auto nack = nack_.OnReceivedPacket(packet.SequenceNumber(), false, recovered, Now());
        Answer(nack, result.key_frame_needed);
    }

    // Sends the feedback for both the packet path and the timer path. One PLI covers both reasons
    // for a key frame, and nothing is sent before the media SSRC is known, as both messages must
    // name it.
    void Answer(const NackGenerator::Result& nack, bool key_frame_needed) {
        if (!video_ssrc_) return;
        if (!nack.nack_list.empty()) {
            SendRtcp(NackPacket(*video_ssrc_, nack.nack_list));
            ++stats_.nacks_sent;
        }
        if (nack.request_key_frame || key_frame_needed) {
            SendRtcp(PliPacket(*video_ssrc_));
            ++stats_.plis_sent;
        }
    }

    void SendRtcp(std::vector<uint8_t> bytes) {
        CopyOnWriteBuffer packet(bytes);
        srtp_->SendRtcpPacket(&packet, PacketOptions(), 0);
    }

    void Tick() {
        if (stopped_) return;
        // Runs without a new packet as well, so that NACKs due by time alone still go out. An
        // existing assembler shows that "params" has arrived.
        if (assembler_) Answer(nack_.OnTimeout(Now()), false);
        // Media needs a configured encoder, a writable transport and SRTP keys; until all three
        // are there the tick sends nothing.
        if (encoder_ && ready_to_send_ && srtp_->IsSrtpActive()) SendMedia();
        // Incremented after SendMedia, so that sees 0 on the first tick; the count also advances
        // while nothing is being sent.
        if (++ticks_ % kStatsEveryTicks == 0) {
            EmitJson({{"type", "stats"}, {"audio_packets", stats_.audio_packets},
                  {"audio_invalid", stats_.audio_invalid}, {"audio_decoded_ms", stats_.audio_decoded_ms},
                  {"audio_rms", stats_.audio_rms}, {"video_packets", stats_.video_packets},
                  {"video_frames", stats_.video_frames}, {"video_key_frames", stats_.video_key_frames},
                  {"video_decoded", stats_.video_decoded}, {"decode_errors", stats_.decode_errors},
                  {"width", stats_.width}, {"height", stats_.height},
                  {"key_frame_width", stats_.key_frame_width}, {"key_frame_height", stats_.key_frame_height},
                  {"nacks_sent", stats_.nacks_sent}, {"rtx_packets", stats_.rtx_packets},
                  {"rtx_recovered", stats_.rtx_recovered}, {"plis_sent", stats_.plis_sent},
                  {"sent_audio_packets", stats_.sent_audio_packets},
                  {"sent_video_frames", stats_.sent_video_frames},
                  {"sent_video_packets", stats_.sent_video_packets},
                  {"nacks_received", stats_.nacks_received}, {"rtx_sent", stats_.rtx_sent},
                  {"rtx_sent_for_dropped", stats_.rtx_sent_for_dropped},
                  {"plis_received", stats_.plis_received}});
        }
        // Posted after the work is done, so the real period is 20 ms plus the time the tick took.
        thread_->PostDelayedTask([this] { Tick(); }, kTick);
    }

    Thread* thread_;
    testing::JsonPeerTransport transport_;
    DtlsSrtpTransport* srtp_ = nullptr;
    std::unique_ptr<RtpVideoFrameAssembler> assembler_;
    std::unique_ptr<VideoDecoder> decoder_;
    OpusDecoder* opus_ = nullptr;
    VideoCodecType codec_ = kVideoCodecGeneric;
    std::unique_ptr<VideoEncoder> encoder_;
    OpusEncoder* opus_encoder_ = nullptr;
    RtpVideoHeaderBuilder video_headers_{0x1234};
    RtpPacketHistory history_;
    std::unique_ptr<RtxSender> rtx_sender_;
    // Video, audio and RTX number their packets independently, each from its own starting value.
    uint16_t video_seq_ = 30000;
    uint16_t audio_seq_ = 500;
    uint32_t audio_timestamp_ = 123456;
    int64_t tone_phase_ = 0;
    // Zero-based index of the outgoing video packet to lose; -1 matches none.
    int drop_sent_ = -1;
    std::optional<uint16_t> dropped_sent_seq_;
    bool key_frame_requested_ = true;
    bool ready_to_send_ = false;
    NackGenerator nack_;
    uint8_t audio_pt_ = 0;
    uint8_t video_pt_ = 0;
    uint8_t rtx_pt_ = 0;
    // Empty until the first video packet arrives, which holds back both RTX handling and feedback.
    std::optional<uint32_t> video_ssrc_;
    std::optional<uint16_t> dropped_seq_;
    Stats stats_;
    int ticks_ = 0;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) { return webrtc::testing::RunJsonPeer<Peer>(argc, argv); }

// A native connection (the base of private and group calls, with host candidates on loopback)
// driven over stdin/stdout with one JSON object per line, so that a script can pair it with
// another WebRTC implementation. It is ICE-controlled and the DTLS server, sends a 660 Hz tone
// and a 320x240 moving picture at 25 pictures a second, and reports every second what it hears
// and sees of the other side.
//
// Out: {"type":"params","ufrag","pwd","fingerprint","audio_ssrc","video_ssrc","video_rtx_ssrc"},
//      {"type":"candidate","candidate"},
//      {"type":"report","connected","frequency","level","pictures","width","height",
//       "audio_packets","video_packets"}.
// In:  {"type":"params","ufrag","pwd","fingerprint","audio":{"ssrc","pt"},
//       "video":{"ssrc","rtx_ssrc","pt","rtx_pt"},"extensions":{"audio":[{"uri","id"}],
//       "video":[{"uri","id"}]}}, {"type":"candidate","candidate"}, {"type":"quit"}.
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>
#include <wrtc/interfaces/media/rtc_audio_source.hpp>
#include <wrtc/interfaces/media/rtc_video_source.hpp>
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>
#include <wrtc/models/i420_image_data.hpp>

#include "../loopback_connection.hpp"
#include "kit/audio/testing/tone.h"
#include "kit/base/time_utils.h"
#include "kit/dtls/ssl_fingerprint.h"

namespace {

using namespace wrtc;
using wrtc::interfaces::testing::LoopbackConnection;

// The three SSRCs are announced by start() and used again by remote() for the outgoing channels,
// so both must take them from here or the other side would wait for streams that never come.
constexpr uint32_t kAudioSsrc = 0x0a0b0c01;
constexpr uint32_t kVideoSsrc = 0x0a0b0c11;
constexpr uint32_t kVideoRtxSsrc = 0x0a0b0c12;
constexpr uint16_t kWidth = 320;
constexpr uint16_t kHeight = 240;
constexpr int kSampleRate = 48000;
constexpr double kTone = 660;

// Lines come from the main thread, the media thread and the candidate callback; the lock keeps two
// of them from mixing within one line.
std::mutex outMutex;

void emit(const boost::json::object& message) {
    std::lock_guard lock(outMutex);
    // The flush of std::endl matters when stdout is a pipe: without it a line could sit in the
    // buffer while the script waits for it.
    std::cout << boost::json::serialize(message) << std::endl;
}

std::vector<webrtc::RtpExtension> extensions_of(const boost::json::value& list) {
    std::vector<webrtc::RtpExtension> out;
    for (const boost::json::value& e : list.as_array()) {
        out.emplace_back(std::string(e.at("uri").as_string()),
                         static_cast<int>(e.at("id").to_number<int64_t>()));
    }
    return out;
}

// Reads through int64_t because an SSRC may use all 32 bits: 4294967295 fits there and narrows to
// uint32_t unchanged, while it would overflow an int. A missing key throws.
uint32_t number(const boost::json::value& v, const char* key) {
    return static_cast<uint32_t>(v.at(key).to_number<int64_t>());
}

// Serves both directions: remote() calls it with our SSRC to send and with the other side's to
// receive, with the same payload type and extension ids, which the remote message chooses.
models::MediaContent audio_content(uint32_t ssrc, uint32_t pt,
                                   std::vector<webrtc::RtpExtension> extensions) {
    models::MediaContent content;
    content.type = models::MediaContent::Type::Audio;
    content.ssrc = ssrc;
    // Opus is always described as 48000 Hz with two channels in RTP, whatever the source holds.
    content.payloadTypes = {{.id = pt,
                             .name = "opus",
                             .clockrate = 48000,
                             .channels = 2,
                             .feedbackTypes = {{"transport-cc", ""}},
                             .parameters = {{"minptime", "10"}, {"useinbandfec", "1"}}}};
    content.rtpExtensions = std::move(extensions);
    return content;
}

models::MediaContent video_content(uint32_t ssrc, uint32_t rtxSsrc, uint32_t pt, uint32_t rtxPt,
                                   std::vector<webrtc::RtpExtension> extensions) {
    models::MediaContent content;
    content.type = models::MediaContent::Type::Video;
    content.ssrc = ssrc;
    // Ties the retransmission stream to the picture stream, with the primary SSRC first and the
    // RTX one second.
    content.ssrcGroups = {{models::MediaContent::kRetransmissionSemantics, {ssrc, rtxSsrc}}};
    models::PayloadType vp8;
    vp8.id = pt;
    vp8.name = "VP8";
    vp8.clockrate = 90000;
    // A nack asks for lost packets again, which travel as RTX; "nack pli" and "ccm fir" ask for a
    // new key frame.
    vp8.feedbackTypes = {{"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
    models::PayloadType rtx;
    rtx.id = rtxPt;
    rtx.name = "rtx";
    rtx.clockrate = 90000;
    // Names the payload type that the retransmitted packets carry: with pt 96 this is apt=96, so
    // it must follow the VP8 id.
    rtx.parameters = {{"apt", std::to_string(pt)}};
    content.payloadTypes = {vp8, rtx};
    content.rtpExtensions = std::move(extensions);
    return content;
}

// What the connection plays out and shows of the other side.
struct Received {
    // Guards the plain fields below, which the two sink callbacks write and Peer::report() reads
    // on the media thread.
    std::mutex mutex;
    // Samples of the first channel only, cut to the latest second, so that frequency and level
    // describe what is heard now.
    std::vector<int16_t> recent;
    uint32_t rate = 0;
    int pictures = 0;
    int width = 0;
    int height = 0;

    std::shared_ptr<interfaces::media::RemoteAudioSink> audio =
        std::make_shared<interfaces::media::RemoteAudioSink>(
            [this](const interfaces::media::RemoteAudioSink::Batch& batch) {
                std::lock_guard lock(mutex);
                for (const auto& frame : batch) {
                    rate = frame->sampleRate;
                    // At least 1, because this is the step of the loop below and a step of 0 would
                    // never end.
                    const size_t channels = std::max<size_t>(frame->channels, 1);
                    // The size is taken as bytes. A 10 ms stereo frame at 48000 Hz has 1920 bytes,
                    // hence 960 values, of which every second one is kept: 480.
                    const size_t count = frame->size / sizeof(int16_t);
                    for (size_t i = 0; i < count; i += channels) recent.push_back(frame->data[i]);
                }
                // With a rate of 48000 and 48480 samples held, the oldest 480 go.
                if (rate > 0 && recent.size() > rate) {
                    recent.erase(recent.begin(), recent.end() - static_cast<ptrdiff_t>(rate));
                }
            });
    std::shared_ptr<interfaces::media::RemoteVideoSink> video =
        std::make_shared<interfaces::media::RemoteVideoSink>(
            [this](uint32_t, std::unique_ptr<webrtc::VideoFrame> frame) {
                std::lock_guard lock(mutex);
                // Counts from the start and is not reset by a report, while width and height are
                // those of the latest picture.
                ++pictures;
                width = frame->width();
                height = frame->height();
            });
};

// Driven from main() in a fixed order: start(), then remote() once, since it starts the media
// thread and assigning over a running std::thread ends the program, and quit() last.
class Peer {
public:
    // Not controlling, which also makes it the DTLS server, and without a data channel.
    Peer() : connection(std::make_shared<LoopbackConnection>(false, false)) {}

    void start() {
        // Set before open(), so that the callback is in place before any candidate can be
        // gathered.
        connection->on_ice_candidate([](const models::IceCandidate& candidate) {
            emit({{"type", "candidate"}, {"candidate", candidate.sdp}});
        });
        connection->open();
        const models::PeerIceParameters local = connection->local_ice_parameters();
        emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", connection->local_fingerprint()->GetRfc4572Fingerprint()},
              {"audio_ssrc", kAudioSsrc},
              {"video_ssrc", kVideoSsrc},
              {"video_rtx_ssrc", kVideoRtxSsrc}});
    }

    // Sets up both directions first and hands over the remote credentials last, so that the
    // channels exist before media can flow.
    void remote(const boost::json::value& message) {
        models::PeerIceParameters parameters;
        parameters.ufrag = std::string(message.at("ufrag").as_string());
        parameters.pwd = std::string(message.at("pwd").as_string());
        // The algorithm is fixed, so the other side must send a SHA-256 digest as colon-separated
        // hex; other text gives null.
        const auto fingerprint = webrtc::SSLFingerprint::CreateFromRfc4572(
            "sha-256", std::string(message.at("fingerprint").as_string()));
        if (!fingerprint) {
            std::cerr << "native peer: a fingerprint that does not parse" << std::endl;
            std::exit(1);
        }
        const auto audioExtensions = extensions_of(message.at("extensions").at("audio"));
        const auto videoExtensions = extensions_of(message.at("extensions").at("video"));
        const boost::json::value& audio = message.at("audio");
        const boost::json::value& video = message.at("video");

        audioHandle = connection->add_outgoing_track(audioSource.create_track());
        videoHandle = connection->add_outgoing_track(videoSource.create_track());
        connection->send_audio(audio_content(kAudioSsrc, number(audio, "pt"), audioExtensions));
        connection->send_video(video_content(kVideoSsrc, kVideoRtxSsrc, number(video, "pt"),
                                             number(video, "rtx_pt"), videoExtensions));
        connection->add_incoming_audio_track(received.audio);
        connection->enable_audio_incoming(true);
        const uint32_t remoteAudio = number(audio, "ssrc");
        // The endpoint name is just the SSRC in decimal, which keeps the audio and video entries
        // apart as long as their SSRCs differ.
        connection->receive(std::to_string(remoteAudio),
                            audio_content(remoteAudio, number(audio, "pt"), audioExtensions));
        connection->add_incoming_video_track(received.video, false);
        connection->enable_video_incoming(true, false);
        const uint32_t remoteVideo = number(video, "ssrc");
        connection->receive(std::to_string(remoteVideo),
                            video_content(remoteVideo, number(video, "rtx_ssrc"),
                                          number(video, "pt"), number(video, "rtx_pt"),
                                          videoExtensions));
        // Both are stored before the thread starts, which is why report() can read them without a
        // lock.
        remoteAudioSsrc = remoteAudio;
        remoteVideoSsrc = remoteVideo;
        connection->set_remote(parameters, *fingerprint);
        media = std::thread([this] { run_media(); });
    }

    void candidate(const std::string& sdp) {
        // Uses the same mid "0" and index 0 that LoopbackConnection puts on its own candidates, as
        // there is a single transport.
        connection->add_ice_candidate(models::IceCandidate("0", 0, sdp));
    }

    // Also works when no params came: the thread is then not joinable and only the connection is
    // closed.
    void quit() {
        {
            // Changing the flag under the mutex keeps the wake-up from falling between the
            // thread's check and its wait.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        stopped.notify_all();
        // Joined before close(), because the media thread still feeds the sources and queries the
        // connection.
        if (media.joinable()) media.join();
        connection->close();
    }

private:
    // Real-time media, as a streamer produces it: 10 ms of tone every 10 ms, a picture every
    // 40 ms, and a report every second.
    void run_media() {
        webrtc::test::SineGenerator tone(kTone, kSampleRate);
        auto next = std::chrono::steady_clock::now();
        for (int tick = 0;; ++tick) {
            {
                std::unique_lock lock(mutex);
                // Returns true only when stopping; reaching the deadline gives false and the tick
                // goes on. The first deadline is already due, so tick 0 runs at once.
                if (stopped.wait_until(lock, next, [&] { return stopping; })) return;
            }
            // Counts from the previous deadline, not from the current time, so the work of a tick
            // adds no drift and late ticks catch up without waiting.
            next += std::chrono::milliseconds(10);
            const int64_t now = webrtc::TimeMillis();
            const std::vector<int16_t> pcm = tone.Next(kSampleRate / 100);
            // The pointer is cast to bytes, but the length passed is the number of samples, 480
            // for 10 ms.
            audioSource.on_data(
                models::RTCOnDataEvent(reinterpret_cast<const uint8_t*>(pcm.data()),
                                       static_cast<uint16_t>(pcm.size())),
                models::FrameData(now, webrtc::kVideoRotation_0, 0, 0));
            if (tick % 4 == 0) send_picture(now, tick / 4);
            // True at ticks 99, 199 and so on, so the first report follows a full second of media.
            if (tick % 100 == 99) report();
        }
    }

    void send_picture(int64_t now, int index) {
        // Filling with 128 makes the chroma planes neutral, so the picture is grey; the loop below
        // overwrites only the 76800 luma bytes at the front.
        std::vector<uint8_t> data(models::I420ImageData::frame_size(kWidth, kHeight), 128);
        for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
            // A diagonal ramp. The largest sum is 159 + 119 = 278, which the cast wraps to 22 in
            // the bottom right corner.
            data[i] = static_cast<uint8_t>((i % kWidth) / 2 + (i / kWidth) / 2);
        }
        // The white 32x32 square moves 4 pixels a picture: index 71 gives 284 and index 72 gives 0
        // again. The modulus keeps its right edge inside the row.
        const size_t left = (static_cast<size_t>(index) * 4) % (kWidth - 32);
        for (size_t row = 100; row < 132; ++row) {
            std::fill_n(data.begin() + static_cast<ptrdiff_t>(row * kWidth + left), 32, 255);
        }
        videoSource.on_frame(models::I420ImageData(kWidth, kHeight, data.data(), data.size()),
                             models::FrameData(now, webrtc::kVideoRotation_0, kWidth, kHeight));
    }

    void report() {
        double frequency = 0;
        int level = 0;
        int pictures, width, height;
        {
            std::lock_guard lock(received.mutex);
            // The peak of the last second; widening to int first lets -32768 become 32768.
            for (int16_t s : received.recent) level = std::max(level, std::abs(int{s}));
            // Needs half a second of sound, 24000 samples at 48000 Hz, or the frequency stays 0.
            // The rate check matters because with rate 0 an empty buffer would pass the second
            // test.
            if (received.rate > 0 && received.recent.size() >= received.rate / 2) {
                frequency = webrtc::test::DominantFrequency(received.recent,
                                                            static_cast<int>(received.rate),
                                                            200, 2000);
            }
            pictures = received.pictures;
            width = received.width;
            height = received.height;
        }
        // Emitted after the lock is released, so a slow reader of stdout does not hold up the
        // sinks.
        emit({{"type", "report"},
              {"connected", connection->is_connected()},
              {"frequency", frequency},
              {"level", level},
              {"pictures", pictures},
              {"width", width},
              {"height", height},
              {"audio_packets", connection->rtp_count(remoteAudioSsrc)},
              {"video_packets", connection->rtp_count(remoteVideoSsrc)}});
    }

    std::shared_ptr<LoopbackConnection> connection;
    interfaces::media::RTCAudioSource audioSource;
    interfaces::media::RTCVideoSource videoSource;
    std::unique_ptr<interfaces::media::tracks::MediaTrackInterface> audioHandle, videoHandle;
    // The sink callbacks point into this object, so the connection has to be closed before it is
    // destroyed.
    Received received;
    uint32_t remoteAudioSsrc = 0;
    uint32_t remoteVideoSsrc = 0;
    // Guards only the stopping flag; what is received has its own mutex.
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread media;
};

}  // namespace

int main() {
    Peer peer;
    peer.start();
    std::string line;
    // The end of stdin leaves the loop just as "quit" does, so the peer also shuts down when the
    // script goes away. Unknown types are ignored.
    while (std::getline(std::cin, line)) {
        const boost::json::value message = boost::json::parse(line);
        const std::string type(message.at("type").as_string());
        if (type == "params") {
            peer.remote(message);
        } else if (type == "candidate") {
            peer.candidate(std::string(message.at("candidate").as_string()));
        } else if (type == "quit") {
            break;
        }
    }
    peer.quit();
    return 0;
}

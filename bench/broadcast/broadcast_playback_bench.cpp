// CPU to play one audio and video broadcast in real time, against the ffmpeg command line playing
// the same parts in real time (`-re`) in the same run:
//   broadcast_playback_bench [seconds, default 10]
// It makes `seconds` one-second parts with ffmpeg: an Opus audio part of one source that names
// endpoint "cam", and a 640x360 H.264 video part of "cam". A group broadcast stream, paced by the
// steady clock, plays them with the host answering every part request at once, until every
// segment has played. Then `ffmpeg -re` decodes the same parts (every audio part, and the video
// parts the stream fetched: a group stream asks for video only once an audio part has named the
// endpoints, so from the fourth segment on), each decoder on one thread. It prints the CPU time
// (user + system) of both, and their ratio (stream / ffmpeg; below 1 uses less).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>

#include "bench_parts.hpp"

using namespace wrtc::interfaces::mtproto;
using broadcast_bench::Bytes;
using broadcast_bench::run;

namespace {

constexpr uint32_t kSsrc = 11;
constexpr uint32_t kVideoSsrc = 500;
// A group stream plans its first segments before any audio part names the endpoints.
constexpr int kSegmentsWithoutVideo = 3;

double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The little-endian channel-update list, Base64: channel 0 carries `ssrc` from the start.
std::string channel_updates(uint32_t ssrc) {
    Bytes bytes;
    for (const uint32_t value : {0u, 1u, 0u, 0u, ssrc}) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        for (size_t k = 0; k < 4; ++k) {
            out += i + k <= bytes.size() ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

struct Parts {
    std::vector<std::filesystem::path> audioFiles;
    std::vector<std::filesystem::path> videoFiles;
    std::vector<Bytes> audio;
    std::vector<Bytes> video;
};

Parts make_parts(const std::filesystem::path& dir, int seconds) {
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    run(ff + "-f lavfi -i testsrc=size=640x360:rate=25:duration=" + std::to_string(seconds) +
        " -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -force_key_frames "
        "'expr:gte(t,n_forced)' -f segment -segment_time 1 -segment_format mp4 "
        "-reset_timestamps 1 " +
        (dir / "video%03d.mp4").string());
    Parts parts;
    for (int k = 0; k < seconds; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "audio%03d.ogg", k);
        const auto audio = dir / name;
        run(ff + "-f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*440*(t+" + std::to_string(k) +
            ")):s=48000:d=1' -c:a libopus -metadata:s:a:0 TG_META=" + channel_updates(kSsrc) +
            " -metadata:s:a:0 ACTIVE_MASK=1 -metadata:s:a:0 ENDPOINTS=cam -f ogg " +
            audio.string());
        std::snprintf(name, sizeof name, "video%03d.mp4", k);
        parts.audioFiles.push_back(audio);
        parts.videoFiles.push_back(dir / name);
        parts.audio.push_back(broadcast_bench::read_file(audio));
        parts.video.push_back(
            broadcast_bench::video_part("mp4", "cam", broadcast_bench::read_file(dir / name)));
    }
    return parts;
}

struct Played {
    double cpuMs = 0;
    double wallMs = 0;
    size_t audioFrames = 0;
    size_t videoFrames = 0;
};

// Plays every part once through a stream in real time.
Played play_stream(const Parts& parts) {
    const int segments = static_cast<int>(parts.audio.size());
    auto thread = wrtc::utils::SafeThread::Create();
    thread->Start();
    auto stream = std::make_shared<MTProtoStream>(*thread, false);
    std::mutex mutex;
    std::condition_variable done;
    Played played;
    std::vector<int16_t> sink;
    std::optional<int64_t> firstSegment;
    std::weak_ptr<MTProtoStream> weak = stream;
    stream->on_request_broadcast_part([&, weak](wrtc::models::SegmentPartRequest request) {
        const auto self = weak.lock();
        if (!self) return false;
        std::unique_lock lock(mutex);
        if (!firstSegment) firstSegment = request.segmentId;
        const int64_t index = (request.segmentId - *firstSegment) / 1000;
        lock.unlock();
        if (index < 0 || index >= segments) return true;
        const Bytes& bytes = request.channelId == 0 ? parts.audio[index] : parts.video[index];
        self->send_broadcast_part(request.segmentId, request.partId,
                                  wrtc::models::MediaSegment::Part::Status::Success, false, bytes);
        return true;
    });
    stream->on_audio_frame([&](std::unique_ptr<wrtc::models::AudioFrame> frame) {
        std::lock_guard lock(mutex);
        // A consumer keeps what it gets: the frame's samples are only lent.
        sink.assign(frame->data, frame->data + frame->size / sizeof(int16_t));
        if (++played.audioFrames == static_cast<size_t>(segments) * 100) done.notify_all();
    });
    stream->on_video_frame([&](uint32_t, bool, std::unique_ptr<webrtc::VideoFrame>) {
        std::lock_guard lock(mutex);
        ++played.videoFrames;
    });
    stream->enable_audio_incoming(true);
    stream->enable_video_incoming(true, false);
    stream->add_incoming_video("cam", kVideoSsrc, false);
    const double cpuStart = cpu_ms(RUSAGE_SELF);
    const auto wallStart = std::chrono::steady_clock::now();
    stream->connect();
    {
        std::unique_lock lock(mutex);
        done.wait_for(lock, std::chrono::seconds(segments + 30),
                      [&] { return played.audioFrames >= static_cast<size_t>(segments) * 100; });
    }
    stream->close();
    played.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
            .count();
    played.cpuMs = cpu_ms(RUSAGE_SELF) - cpuStart;
    return played;
}

std::filesystem::path concat_list(const std::filesystem::path& path,
                                  const std::vector<std::filesystem::path>& files, size_t from) {
    std::ofstream out(path);
    for (size_t i = from; i < files.size(); ++i) out << "file '" << files[i].string() << "'\n";
    return path;
}

// ffmpeg playing the same parts in real time; its CPU time.
double play_ffmpeg(const std::filesystem::path& dir, const Parts& parts) {
    const auto audio = concat_list(dir / "audio.txt", parts.audioFiles, 0);
    const auto video = concat_list(dir / "video.txt", parts.videoFiles, kSegmentsWithoutVideo);
    const double before = cpu_ms(RUSAGE_CHILDREN);
    run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -re -f concat -safe 0 -i " +
        audio.string() + " -threads 1 -re -f concat -safe 0 -i " + video.string() +
        " -map 0:a -map 1:v -f null -");
    return cpu_ms(RUSAGE_CHILDREN) - before;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(kSegmentsWithoutVideo + 1, std::atoi(argv[1])) : 10;
    const auto dir = broadcast_bench::make_temp_dir();
    const Parts parts = make_parts(dir, seconds);
    const Played stream = play_stream(parts);
    const double ffmpeg = play_ffmpeg(dir, parts);
    std::printf("%d s of 640x360 H.264 at 25/s and mono Opus, played in real time\n", seconds);
    std::printf("stream  cpu %8.1f ms  (%.1f s, %zu audio frames, %zu pictures)\n", stream.cpuMs,
                stream.wallMs / 1000.0, stream.audioFrames, stream.videoFrames);
    std::printf("ffmpeg  cpu %8.1f ms  (-re, one decoder thread each)\n", ffmpeg);
    std::printf("ratio   %.2f (stream / ffmpeg)\n", stream.cpuMs / ffmpeg);
    std::filesystem::remove_all(dir);
    return 0;
}

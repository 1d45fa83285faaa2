// Decoding speed of broadcast parts against the ffmpeg command line on the same media:
//   broadcast_part_bench [seconds of media, default 10]
// For each kind of part it decodes the whole part with the part parsers and runs
// `ffmpeg -benchmark -threads 1 -i <media> -f null -` on the media it carries, and prints both
// times and their ratio (parsers / ffmpeg; below 1 is faster). Both decode on one thread. The
// ffmpeg time is the real time it reports for its demux and decode loop, so its process start-up
// is left out; our time includes opening the part.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_part.hpp>

#include "bench_parts.hpp"

using namespace wrtc::interfaces::mtproto;
using broadcast_bench::Bytes;
using broadcast_bench::read_file;
using broadcast_bench::run;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 3;

// The "rtime=" seconds that `ffmpeg -benchmark` prints, in milliseconds.
double ffmpeg_decode_ms(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("failed: " + command);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    const auto at = output.find("rtime=");
    if (at == std::string::npos) throw std::runtime_error("no benchmark line: " + output);
    return std::atof(output.c_str() + at + 6) * 1000.0;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The median wall time of `kRuns` runs, in milliseconds.
double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
}

double ffmpeg_median_ms(const std::string& command) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) times.push_back(ffmpeg_decode_ms(command));
    return median(times);
}

void report(const char* name, double ours, double theirs) {
    std::printf("%-28s parsers %8.1f ms   ffmpeg %8.1f ms   ratio %.2f\n", name, ours, theirs,
                ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::filesystem::path dir = broadcast_bench::make_temp_dir();
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string bench = "ffmpeg -nostdin -hide_banner -benchmark -threads 1 ";
    const std::string duration = std::to_string(seconds);
    const auto audioPath = dir / "audio.ogg";
    const auto videoPath = dir / "video.mp4";
    run(ff + "-f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=" +
        duration + "' -c:a libopus -f ogg " + audioPath.string());
    run(ff + "-f lavfi -i testsrc=size=640x360:rate=25:duration=" + duration +
        " -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -f mp4 " + videoPath.string());
    const Bytes audio = read_file(audioPath);
    const Bytes video = read_file(videoPath);

    size_t steps = 0;
    const double audioOurs = median_ms([&] {
        AudioStreamingPart part(Bytes(audio), "ogg", true);
        AudioStreamingPartPersistentDecoder decoder;
        while (!part.get_10ms_per_channel(decoder).empty()) ++steps;
    });
    const double audioTheirs = ffmpeg_median_ms(bench + "-i " + audioPath.string() + " -f null -");
    report("audio part (Opus stereo)", audioOurs, audioTheirs);

    size_t pictures = 0;
    const double videoOurs = median_ms([&] {
        VideoStreamingPart part(broadcast_bench::video_part("mp4", "cam", video));
        VideoStreamingSharedState state;
        int last = -1;
        for (int ms = 0; part.get_active_endpoint_id(); ms += 8) {
            const auto frame = part.get_frame_at_relative_timestamp(state, ms / 1000.0);
            if (frame && frame->index != last) {
                last = frame->index;
                ++pictures;
            }
        }
    });
    const double videoTheirs = ffmpeg_median_ms(bench + "-i " + videoPath.string() + " -f null -");
    report("video part (H.264 640x360)", videoOurs, videoTheirs);
    std::printf("(%d s of media; %zu audio steps and %zu pictures per run)\n", seconds,
                steps / kRuns, pictures / kRuns);
    std::filesystem::remove_all(dir);
    return 0;
}

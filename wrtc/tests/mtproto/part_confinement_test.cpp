// A part's bytes are the whole input of its demuxer: a part that names files (playlists,
// concatenation lists, image sequences, sub-ranges of files) decodes nothing from them, and one
// that names a named pipe does not wait on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_part.hpp>

#include "demuxer.hpp"
#include "ffmpeg.hpp"
#include "part_fixtures.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using testing::Bytes;
using testing::TempDir;

// Real time a part may take to open before the test calls it stuck: far above the few
// milliseconds a refused part needs, even on a loaded machine.
constexpr auto kStuck = std::chrono::seconds(30);
// Freeing a stuck test: how often a writer comes, and how long each release is given.
constexpr int kReleases = 50;
constexpr auto kReleaseWait = std::chrono::seconds(1);

// Runs the test inside `dir`, where relative names in a part resolve.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir)
        : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous;
};

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

struct Nested {
    std::string container;
    std::string text;
};

// Every way the tests know for a part to name `clip.ts` of the working directory.
std::vector<Nested> naming_parts(const std::filesystem::path& absolute) {
    const std::string path = absolute.string();
    return {
        {"concat", "ffconcat version 1.0\nfile 'clip.ts'\n"},
        {"concat", "ffconcat version 1.0\nfile 'file:" + path + "'\n"},
        {"concat", "ffconcat version 1.0\nfile 'subfile,,start,0,end,0,,:clip.ts'\n"},
        {"concat", "file clip.ts\nfile clip.ts\n"},
        {"hls", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.ts\n#EXT-X-ENDLIST\n"},
        {"hls",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:" + path + "\n#EXT-X-ENDLIST\n"},
        {"image2", "clip.ts"},
        {"image2", "clip%d.ts"},
        {"subfile", "subfile,,start,0,end,0,,:clip.ts"},
        {"mpegts", "clip.ts"},
    };
}

// 0.4 s of H.264 pictures and MP2 sound in MPEG-TS.
Bytes make_clip(const TempDir& dir) {
    const auto clip = dir.path("made.ts");
    testing::run_ffmpeg(
        "-f lavfi -i testsrc=size=32x32:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 0.4 -c:v libx264 -preset ultrafast -bf 0 -c:a mp2 -f mpegts " +
        clip.string());
    return testing::read_file(clip);
}

// The bytes of the packets `input` gives, up to a bound far above what the test parts hold.
size_t packet_bytes(AVFormatContext* input) {
    constexpr int kMaxPackets = 1000;
    if (!input) return 0;
    AVPacket* packet = av_packet_alloc();
    size_t total = 0;
    for (int i = 0; i < kMaxPackets && av_read_frame(input, packet) >= 0; ++i) {
        total += static_cast<size_t>(packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return total;
}

// What every reading of a part gives: pictures, single-stream audio, audio part chunks.
struct Decoded {
    bool picture = false;
    bool unifiedAudio = false;
    bool audio = false;
};

Decoded decode_part(const Nested& part) {
    Decoded out;
    const Bytes bytes =
        testing::video_part(part.container, 1, {{0, "cam", 0}}, text_bytes(part.text));
    VideoStreamingPart video{Bytes(bytes)};
    VideoStreamingSharedState state;
    out.picture = video.get_frame_at_relative_timestamp(state, 0.0).has_value() ||
                  video.get_frame_at_relative_timestamp(state, 0.2).has_value();
    VideoStreamingPart unified{Bytes(bytes), webrtc::MediaType::AUDIO};
    AudioStreamingPartPersistentDecoder unifiedDecoder;
    out.unifiedAudio = !unified.get_audio10ms_per_channel(unifiedDecoder).empty();
    AudioStreamingPart audio(text_bytes(part.text), part.container, true);
    AudioStreamingPartPersistentDecoder decoder;
    out.audio = !audio.get_10ms_per_channel(decoder).empty();
    return out;
}

TEST(PartConfinement, PartsNamingFilesDecodeNothingFromThem) {
    TempDir dir;
    const Bytes clip = make_clip(dir);
    ASSERT_FALSE(clip.empty());
    testing::write_file(dir.path("clip.ts"), clip);
    testing::write_file(dir.path("clip1.ts"), clip);
    {
        // The clip itself opens and has packets: a part that reached it would decode them.
        AVIOContextImpl io{Bytes(clip)};
        const auto input = open_confined(io, av_find_input_format("mpegts"));
        ASSERT_TRUE(input);
        ASSERT_EQ(input->nb_streams, 2u);
        EXPECT_GT(packet_bytes(input.get()), clip.size() / 2);
    }
    WorkingDirectory inside(dir.path(""));
    for (const Nested& part : naming_parts(dir.path("clip.ts"))) {
        const Decoded decoded = decode_part(part);
        EXPECT_FALSE(decoded.picture) << part.container << ": " << part.text;
        EXPECT_FALSE(decoded.unifiedAudio) << part.container << ": " << part.text;
        EXPECT_FALSE(decoded.audio) << part.container << ": " << part.text;
    }
}

// Beneath the container check: whatever demuxer a part reached, it reads nothing but the
// part's own bytes.
TEST(PartConfinement, AnyDemuxerIsConfinedToThePartsBytes) {
    TempDir dir;
    const Bytes clip = make_clip(dir);
    testing::write_file(dir.path("clip.ts"), clip);
    testing::write_file(dir.path("clip1.ts"), clip);
    WorkingDirectory inside(dir.path(""));
    for (const Nested& part : naming_parts(dir.path("clip.ts"))) {
        const AVInputFormat* format = av_find_input_format(part.container.c_str());
        if (!format) continue;
        AVIOContextImpl io{text_bytes(part.text)};
        const auto input = open_confined(io, format);
        // An image demuxer may take the part's own bytes for a picture; nothing more.
        EXPECT_LE(packet_bytes(input.get()), part.text.size())
            << part.container << ": " << part.text;
    }
}

TEST(PartConfinement, APartNamingANamedPipeDoesNotWaitOnIt) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.path("clip.ts").c_str(), 0600), 0);
    WorkingDirectory inside(dir.path(""));
    for (const Nested& part : naming_parts(dir.path("clip.ts"))) {
        auto opened = std::async(std::launch::async, [&part] {
            const Decoded decoded = decode_part(part);
            AVIOContextImpl io{text_bytes(part.text)};
            if (const AVInputFormat* format = av_find_input_format(part.container.c_str())) {
                (void)open_confined(io, format);
            }
            return decoded.picture || decoded.audio || decoded.unifiedAudio;
        });
        if (opened.wait_for(kStuck) != std::future_status::ready) {
            ADD_FAILURE() << "stuck on the named pipe: " << part.container << ": " << part.text;
            // Free the readers one open at a time: each wakes when a writer comes and reads the
            // end of the pipe once it has gone.
            for (int attempt = 0; attempt < kReleases; ++attempt) {
                const int fd = ::open(dir.path("clip.ts").c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                if (opened.wait_for(kReleaseWait) == std::future_status::ready) break;
            }
            ASSERT_EQ(opened.wait_for(kReleaseWait), std::future_status::ready);
        }
        EXPECT_FALSE(opened.get()) << part.container << ": " << part.text;
    }
}

TEST(PartConfinement, OnlyTheServicesContainersAreAccepted) {
    for (const std::string container : {"mp4", "matroska", "ogg"}) {
        EXPECT_TRUE(is_part_container(container)) << container;
    }
    for (const std::string container :
         {"concat", "hls", "image2", "subfile", "mpegts", "mov", "webm", "MP4", "mp4 ", "",
          "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"}) {
        EXPECT_FALSE(is_part_container(container)) << container;
        testing::LogCapture log(webrtc::LS_WARNING);
        AudioStreamingPart part(Bytes(64, 0), container, true);
        EXPECT_TRUE(log.contains("Refused a broadcast part in the container")) << container;
    }
    testing::LogCapture log(webrtc::LS_WARNING);
    AudioStreamingPart part(Bytes(64, 0), std::string(1000, 'x') + "\n", true);
    EXPECT_TRUE(log.contains("\"" + std::string(32, 'x') + "...\""));
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto

// Broadcast parts made by the tests themselves: media from the ffmpeg command line, and small
// writers for the metadata and the video part container.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/base/logging.h"

namespace wrtc::interfaces::mtproto::testing {

using Bytes = std::vector<uint8_t>;

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path(const std::string& name) const { return root / name; }

private:
    std::filesystem::path root;
};

// Collects the log lines of at least `severity` while it lives.
class LogCapture : public webrtc::LogSink {
public:
    explicit LogCapture(webrtc::LoggingSeverity severity = webrtc::LS_VERBOSE);
    ~LogCapture() override;
    void OnLogMessage(const std::string& message) override;
    // Whether some line contains `text`.
    bool contains(const std::string& text) const;

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// Runs ffmpeg with `arguments` (quiet, overwriting); fails the test when it exits non-zero.
void run_ffmpeg(const std::string& arguments);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// Signed 16-bit little-endian samples as a raw PCM file.
void write_pcm(const std::filesystem::path& path, const std::vector<int16_t>& samples);

std::string base64(const Bytes& bytes);
void put_int32(Bytes& out, int32_t value);

// The binary channel-update list: an unused leading word, the count, then one
// {frame index, channel index, ssrc} record per update.
struct UpdateRecord {
    int32_t frameIndex;
    int32_t channelIndex;
    uint32_t ssrc;
};
Bytes channel_updates(const std::vector<UpdateRecord>& updates);

// A string in the TL encoding: short form up to 253 bytes, long form above, padded to 4.
void put_tl_string(Bytes& out, const std::string& text);

struct PartEvent {
    int32_t offset;
    std::string endpointId;
    int32_t rotation;
    int32_t extra = 0;
};
// The video part container: magic, container name, mask, events, then the media data.
Bytes video_part(const std::string& container, int32_t activeMask,
                 const std::vector<PartEvent>& events, const Bytes& media);

// Metadata as ffmpeg arguments for the first audio stream.
std::string stream_metadata(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace wrtc::interfaces::mtproto::testing

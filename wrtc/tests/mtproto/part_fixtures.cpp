/*
 * Builds the raw input for the part tests and captures what the code under test logs. The byte
 * writers append to a buffer the caller owns, and channel_updates and video_part combine them into
 * whole structures, where the order of the calls is the wire layout. Media goes through disk
 * instead: run_ffmpeg writes a file, usually under a TempDir, and read_file loads it.
 */
#include "part_fixtures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace wrtc::interfaces::mtproto::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "broadcast-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and it
    // creates the directory in the same step.
    const char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    root = made;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

LogCapture::LogCapture(webrtc::LoggingSeverity severity) {
    // Registered in the body, once the mutex and list exist, because messages may arrive from then
    // on, also from other threads.
    webrtc::LogMessage::AddLogToStream(this, severity);
}

LogCapture::~LogCapture() {
    webrtc::LogMessage::RemoveLogToStream(this);
}

void LogCapture::OnLogMessage(const std::string& message) {
    std::lock_guard lock(mutex);
    lines.push_back(message);
}

bool LogCapture::contains(const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void run_ffmpeg(const std::string& arguments) {
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1";
    // A fatal assertion leaves only this function. The caller carries on, so it may go on to read
    // a file that was never made.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

Bytes read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives empty bytes, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_pcm(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
    Bytes bytes;
    for (const int16_t sample : samples) {
        // Low byte first whatever the host order: -2 is 0xFFFE and gives FE FF.
        bytes.push_back(static_cast<uint8_t>(sample & 0xff));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(sample) >> 8) & 0xff));
    }
    write_file(path, bytes);
}

std::string base64(const Bytes& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size so that short input cannot wrap the unsigned size. One or two bytes
    // are left for the padded branches: the single byte 0x4D becomes "TQ==".
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void put_int32(Bytes& out, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    // Low byte first: 258 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

Bytes channel_updates(const std::vector<UpdateRecord>& updates) {
    Bytes out;
    put_int32(out, 0);
    put_int32(out, static_cast<int32_t>(updates.size()));
    for (const auto& update : updates) {
        put_int32(out, update.frameIndex);
        put_int32(out, update.channelIndex);
        put_int32(out, static_cast<int32_t>(update.ssrc));
    }
    return out;
}

void put_tl_string(Bytes& out, const std::string& text) {
    size_t header = 1;
    if (text.size() <= 253) {
        out.push_back(static_cast<uint8_t>(text.size()));
    } else {
        header = 4;
        out.push_back(254);
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
    }
    out.insert(out.end(), text.begin(), text.end());
    // The length prefix counts towards the padding, and header grows with each zero added. "mp4"
    // takes 1 + 3 bytes and needs none; 254 characters take 4 + 254 and get two zeros, 260 in all.
    while ((header + text.size()) % 4 != 0) {
        out.push_back(0);
        ++header;
    }
}

Bytes video_part(const std::string& container, int32_t activeMask,
                 const std::vector<PartEvent>& events, const Bytes& media) {
    Bytes out = {0x0D, 0x81, 0x2E, 0xA1};
    put_tl_string(out, container);
    put_int32(out, activeMask);
    put_int32(out, static_cast<int32_t>(events.size()));
    for (const auto& event : events) {
        put_int32(out, event.offset);
        put_tl_string(out, event.endpointId);
        put_int32(out, event.rotation);
        put_int32(out, event.extra);
    }
    out.insert(out.end(), media.begin(), media.end());
    return out;
}

std::string stream_metadata(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    for (const auto& [key, value] : entries) {
        // The quotes keep each entry a single shell argument, so keys and values must not contain
        // a single quote.
        out += " -metadata:s:a:0 '" + key + "=" + value + "'";
    }
    return out;
}

}  // namespace wrtc::interfaces::mtproto::testing

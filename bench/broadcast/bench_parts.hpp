// What the broadcast benchmarks share: media made by the ffmpeg command line, written into the
// service's video part container.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace broadcast_bench {

using Bytes = std::vector<uint8_t>;

// Runs a command line quietly; throws when it fails.
void run(const std::string& command);
Bytes read_file(const std::filesystem::path& path);
// A fresh directory under the system's temporary directory.
std::filesystem::path make_temp_dir();
// A video part with one event, of `endpoint`, over the whole media.
Bytes video_part(const std::string& container, const std::string& endpoint, const Bytes& media);

}  // namespace broadcast_bench

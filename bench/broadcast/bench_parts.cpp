/*
 * Runs shell commands, loads the files they leave behind, and wraps media bytes in a video part
 * header. The header is built by appending little-endian integers and padded strings to one
 * buffer, with the media following unchanged. A failed command or directory creation throws, while
 * a file that cannot be opened reads as empty.
 */
#include "bench_parts.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace broadcast_bench {

namespace {

void put_int32(Bytes& out, int32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
}

// One length byte, the text, then zeros until the whole buffer is a multiple of four. "cam" takes
// 1 + 3 bytes and needs no padding; "video" takes 6 and gets two zeros.
void put_short_string(Bytes& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path make_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "broadcast-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

Bytes video_part(const std::string& container, const std::string& endpoint, const Bytes& media) {
    Bytes out = {0x0D, 0x81, 0x2E, 0xA1};
    put_short_string(out, container);
    put_int32(out, 1);
    put_int32(out, 1);
    put_int32(out, 0);
    put_short_string(out, endpoint);
    put_int32(out, 0);
    put_int32(out, 0);
    out.insert(out.end(), media.begin(), media.end());
    return out;
}

}  // namespace broadcast_bench

/*
 * Packs bytes into a gzip stream and unpacks gzip or zlib streams with zlib. Both directions loop
 * while zlib answers Z_OK, handing over input through refill_input and enlarging the output buffer
 * whenever it is full. Any other status ends the loop, and only Z_STREAM_END counts as success.
 */
#include <wrtc/crypto/gzip.hpp>

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace bytes {
namespace {

constexpr int kCompressionLevel = 9;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kAutoWindowBits = 15 + 32;  // 32 KiB window, gzip or zlib wrapper detected
constexpr int kMemoryLevel = 8;
constexpr size_t kZipGrowth = 16 * 1024;

// zlib counts in 32-bit units; longer inputs are handed over piecewise.
uInt clamp_to_uint(size_t size) {
    return static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
}

// Hands zlib more input whenever it has used up what it was given.
void refill_input(z_stream& stream, const_span data) {
    if (stream.avail_in == 0) {
        // next_in moves on as zlib reads, so its distance from the start is the amount consumed.
        // Once everything is used, avail_in stays 0.
        const size_t consumed = static_cast<size_t>(stream.next_in - data.data());
        stream.avail_in = clamp_to_uint(data.size() - consumed);
    }
}

}  // namespace

// Looks only at the first two bytes: the gzip magic, or the zlib header 78 9C. Other valid zlib
// headers, such as 78 DA, give false although unzip detects them.
bool GZip::is_gzip(const_span data) {
    if (data.size() < 2) {
        return false;
    }
    return (data[0] == 0x1F && data[1] == 0x8B) || (data[0] == 0x78 && data[1] == 0x9C);
}

// An empty result means failure, since even empty input gives a gzip header and trailer.
binary GZip::zip(const_span data) {
    z_stream stream{};
    if (deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    binary out;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        // True on the first pass too, which makes the first 16 KiB. Resizing may move the buffer,
        // so next_out is set anew.
        if (stream.avail_out == 0) {
            const size_t written = out.size();
            out.resize(written + kZipGrowth);
            stream.next_out = out.data() + written;
            stream.avail_out = kZipGrowth;
        }
        refill_input(stream, data);
        // Z_FINISH may be passed only once the rest of the input has been handed over, and must
        // then be kept up until the stream ends.
        const bool lastInput =
            static_cast<size_t>(stream.next_in - data.data()) + stream.avail_in == data.size();
        status = deflate(&stream, lastInput ? Z_FINISH : Z_NO_FLUSH);
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : binary{};
}

// A limit of 0 turns the limit check off. Bytes after the end of the stream are ignored.
std::optional<binary> GZip::unzip(const_span data, size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, kAutoWindowBits) != Z_OK) {
        return std::nullopt;
    }
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = 0;

    // Starts at twice the input and grows by half of it: 100 bytes get 200, then 250, then 300.
    binary out(data.size() * 2);
    const size_t growth = data.size() / 2;
    size_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (limit != 0 && produced > limit) {
            inflateEnd(&stream);
            return std::nullopt;
        }
        if (produced == out.size()) {
            out.resize(out.size() + growth);
        }
        refill_input(stream, data);
        stream.next_out = out.data() + produced;
        stream.avail_out = clamp_to_uint(out.size() - produced);
        // Truncated input ends in Z_BUF_ERROR when no progress is possible, which leaves the loop
        // and gives nothing.
        status = inflate(&stream, Z_SYNC_FLUSH);
        produced = static_cast<size_t>(stream.next_out - out.data());
    }
    // inflateEnd stands first so that it runs, and frees zlib's state, whatever the status is.
    const bool ended = inflateEnd(&stream) == Z_OK && status == Z_STREAM_END;
    if (!ended) {
        return std::nullopt;
    }
    out.resize(produced);
    return out;
}

}  // namespace bytes

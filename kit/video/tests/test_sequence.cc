/*
 * Generates reproducible test pictures and measures how far a decoded picture is from its source.
 * MovingPicture computes each sample from position and index alone, so a test can recreate any
 * source picture at will. I420Psnr pools the squared error of the three planes into one figure.
 */
#include "test_sequence.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace test {
namespace {

// Stands in for infinity when the pictures are identical, and caps results that come close.
constexpr double kMaxPsnr = 100.0;

// Steps by stride but compares only width samples per row, so padding never counts and the two
// pictures may have different strides.
double PlaneSquaredError(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width,
                         int height) {
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double d = static_cast<double>(a[y * stride_a + x]) - b[y * stride_b + x];
            sum += d * d;
        }
    }
    return sum;
}

}  // namespace

scoped_refptr<I420Buffer> MovingPicture(int width, int height, int index) {
    scoped_refptr<I420Buffer> picture = I420Buffer::Create(width, height);
    const double t = index;
    const int box = height / 4;
    // The box moves 7 pixels right and 3 down per picture and wraps before leaving the picture.
    // The width must be greater than a quarter of the height, or the remainder has no valid
    // divisor.
    const int box_x = (index * 7) % (width - box);
    const int box_y = (index * 3) % (height - box);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = picture->MutableDataY() + y * picture->StrideY();
        for (int x = 0; x < width; ++x) {
            const double wave = 60.0 * std::sin((x + 3 * t) / 23.0) * std::cos((y - t) / 17.0);
            const double ramp = 40.0 * x / width;
            // Stays between 40 and 200, as the wave adds at most 60 either way and the ramp less
            // than 40. The cast to 8 bits thus cannot wrap, and the box at 220 stands out.
            double v = 100.0 + wave + ramp;
            if (x >= box_x && x < box_x + box && y >= box_y && y < box_y + box) v = 220.0;
            row[x] = static_cast<uint8_t>(std::lround(v));
        }
    }
    for (int y = 0; y < picture->ChromaHeight(); ++y) {
        uint8_t* u = picture->MutableDataU() + y * picture->StrideU();
        uint8_t* v = picture->MutableDataV() + y * picture->StrideV();
        for (int x = 0; x < picture->ChromaWidth(); ++x) {
            u[x] = static_cast<uint8_t>(96 + (x + index) * 64 / picture->ChromaWidth());
            v[x] = static_cast<uint8_t>(160 - (y + index) * 64 / picture->ChromaHeight());
        }
    }
    return picture;
}

double I420Psnr(const I420BufferInterface& reference, const I420BufferInterface& test) {
    // A wrong size scores 0 dB and so fails any positive floor, without reading outside the
    // smaller picture.
    if (reference.width() != test.width() || reference.height() != test.height()) return 0.0;
    const double error =
        PlaneSquaredError(reference.DataY(), reference.StrideY(), test.DataY(), test.StrideY(),
                          reference.width(), reference.height()) +
        PlaneSquaredError(reference.DataU(), reference.StrideU(), test.DataU(), test.StrideU(),
                          reference.ChromaWidth(), reference.ChromaHeight()) +
        PlaneSquaredError(reference.DataV(), reference.StrideV(), test.DataV(), test.StrideV(),
                          reference.ChromaWidth(), reference.ChromaHeight());
    // Weights planes by sample count: 640x360 has 230400 luma and 2 * 57600 chroma samples, 345600
    // in all.
    const double samples = double{1.0} * reference.width() * reference.height() +
                           2.0 * reference.ChromaWidth() * reference.ChromaHeight();
    if (error == 0) return kMaxPsnr;
    // The cap matters for tiny errors: one sample off by one at 640x360 would give about 103.5 dB.
    return std::min(kMaxPsnr, 10.0 * std::log10(255.0 * 255.0 * samples / error));
}

}  // namespace test
}  // namespace webrtc

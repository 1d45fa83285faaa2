/*
 * Owns one libswresample context and feeds it packed 16-bit audio. Configure replaces the context
 * and so starts a fresh stream; Process pushes a block through and appends the result to the
 * caller's vector. A null context means unprepared, and both a failed Configure and a new object
 * are in that state.
 */
#include "kit/audio/sample_rate_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <limits>

#include "kit/base/logging.h"

namespace webrtc {

SampleRateConverter::~SampleRateConverter() { Free(); }

void SampleRateConverter::Free() {
    if (context_ != nullptr) swr_free(&context_);
    context_ = nullptr;
}

bool SampleRateConverter::Configure(int in_rate, int out_rate, size_t channels) {
    // Freed before the arguments are checked, so a refused call does not leave the previous
    // conversion usable.
    Free();
    if (in_rate <= 0 || out_rate <= 0 || channels == 0 || channels > 8) return false;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(channels));
    // The same layout and sample format on both sides leave the rate as the one thing to convert;
    // channels are not mixed here.
    const int error = swr_alloc_set_opts2(&context_, &layout, AV_SAMPLE_FMT_S16, out_rate, &layout,
                                          AV_SAMPLE_FMT_S16, in_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (error < 0 || context_ == nullptr || swr_init(context_) < 0) {
        RTC_LOG(LS_ERROR) << "Cannot prepare resampling from " << in_rate << " to " << out_rate
                          << " Hz";
        Free();
        return false;
    }
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    channels_ = channels;
    return true;
}

int SampleRateConverter::Process(const int16_t* in, size_t samples_per_channel,
                                 std::vector<int16_t>& out) {
    if (context_ == nullptr) return -1;
    // A call without input would flush the filter, which ends the stream.
    if (samples_per_channel == 0) return 0;
    // Keeps the count well within int, which the library calls take.
    if (samples_per_channel > static_cast<size_t>(std::numeric_limits<int>::max() / 16)) return -1;
    // Room for the converted block plus whatever the filter still held.
    const int64_t capacity =
        swr_get_out_samples(context_, static_cast<int>(samples_per_channel));
    if (capacity < 0) return -1;
    const size_t start = out.size();
    // Grows to the library's upper bound first; the tail is cut to the real length after the
    // conversion.
    out.resize(start + static_cast<size_t>(capacity) * channels_);
    // Packed samples use a single plane for all channels, and the counts passed are per channel.
    uint8_t* out_planes[1] = {reinterpret_cast<uint8_t*>(out.data() + start)};
    const uint8_t* in_planes[1] = {reinterpret_cast<const uint8_t*>(in)};
    const int produced =
        swr_convert(context_, out_planes, static_cast<int>(capacity),
                    in_planes, static_cast<int>(samples_per_channel));
    if (produced < 0) {
        // Removes the space added above, so on failure the caller's earlier samples are left as
        // they were.
        out.resize(start);
        return -1;
    }
    // `produced` can be 0 while the filter is still filling, which is not an error.
    out.resize(start + static_cast<size_t>(produced) * channels_);
    return produced;
}

}  // namespace webrtc

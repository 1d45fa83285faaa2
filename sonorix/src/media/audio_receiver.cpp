/*
 * Batches from the remote sink reach handle_batch(), which converts each frame to the configured
 * format and passes the result to the frames callback as one map. convert() does the work both for
 * batches and for resample_frame(): channels first, then the sample rate, always into a buffer of
 * exactly one configured frame. The resampler is shared by both paths, so convert() must run under
 * the receiver lock.
 */
#include "media/audio_receiver.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "media/raw_format.hpp"

namespace sonorix::media {

namespace {

constexpr size_t kBytesPerSample = sizeof(int16_t);

// Copies through memcpy because a byte buffer need not be aligned for int16_t.
int16_t sample_at(const uint8_t* data, size_t index) {
    int16_t sample = 0;
    std::memcpy(&sample, data + index * kBytesPerSample, kBytesPerSample);
    return sample;
}

void put_sample(uint8_t* data, size_t index, int16_t sample) {
    std::memcpy(data + index * kBytesPerSample, &sample, kBytesPerSample);
}

// An odd trailing byte is dropped: 5 bytes give 2 samples. Empty input skips the copy, so data may
// then be null.
std::vector<int16_t> to_samples(const uint8_t* data, size_t size) {
    std::vector<int16_t> samples(size / kBytesPerSample);
    if (!samples.empty()) {
        std::memcpy(samples.data(), data, samples.size() * kBytesPerSample);
    }
    return samples;
}

} // namespace

AudioReceiver::AudioReceiver() : resampler(std::make_unique<webrtc::Resampler>()) {}

AudioReceiver::~AudioReceiver() {
    // Takes over the receiver's reference, so it is dropped only after detach() has returned and
    // not inside the lambda.
    std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> released;
    detach([&] {
        released = std::move(remoteSink);
        resampler.reset();
        framesCallback = nullptr;
    });
}

void AudioReceiver::open() {
    // remote_sink() shares ownership, so the sink may outlive the receiver. The callback therefore
    // holds its own copy of lock and goes through with_receiver() before it touches this.
    auto sink = std::make_shared<wrtc::interfaces::media::RemoteAudioSink>(
        [this, lock = lock](const wrtc::interfaces::media::RemoteAudioSink::Batch& batch) {
            with_receiver(lock, [&] { handle_batch(batch); });
        });
    // The previous sink, if there was one, is let go when the local goes out of scope, after the
    // new one is in place.
    std::swap(remoteSink, sink);
}

std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> AudioReceiver::remote_sink() const {
    return remoteSink;
}

void AudioReceiver::on_frames(const FramesCallback& callback) {
    framesCallback = callback;
}

std::optional<AudioReceiver::Format> AudioReceiver::format() const {
    return config.read([](const std::optional<AudioDescription>& c) -> std::optional<Format> {
        if (!c) {
            return std::nullopt;
        }
        return Format{c->sampleRate, c->channelCount,
                      audio_frame_bytes(c->sampleRate, c->channelCount)};
    });
}

std::unique_ptr<uint8_t[]> AudioReceiver::resample_frame(const uint8_t* data, size_t size,
                                                         uint8_t channels, uint32_t sampleRate) {
    const auto current = format();
    if (!current) {
        return nullptr;
    }
    // Taken here because convert() does not lock by itself; handle_batch() already runs under this
    // lock.
    std::lock_guard guard(lock->mutex);
    return convert(*current, data, size, channels, sampleRate);
}

// For example, a 10 ms frame of 16000 Hz mono has 320 bytes. For a 48000 Hz stereo format it is
// first widened to 640 bytes, then resampled from 320 to 960 samples, which fill the 1920 bytes of
// the output.
std::unique_ptr<uint8_t[]> AudioReceiver::convert(const Format& format, const uint8_t* data,
                                                  size_t size, size_t channels,
                                                  uint32_t sampleRate) {
    std::unique_ptr<uint8_t[]> remixed;
    if (channels != format.channelCount) {
        if (channels == 2) {
            // The size goes in by value and comes back through the reference, so from here on it
            // counts the remixed bytes.
            remixed = stereo_to_mono(data, size, size);
        } else if (channels == 1) {
            remixed = mono_to_stereo(data, size, size);
        } else {
            const std::string message =
                "Unsupported audio channels count: " + std::to_string(channels);
            RTC_LOG(LS_ERROR) << message;
            throw InvalidParams(message);
        }
        // From here data points into remixed, which has to live until the function returns.
        data = remixed.get();
    }

    // The buffer starts zeroed, so at equal rates a short frame is padded with silence and a long
    // one is cut to the frame size.
    auto output = std::make_unique<uint8_t[]>(format.frameSize);
    if (sampleRate == format.sampleRate) {
        std::memcpy(output.get(), data, std::min<uint64_t>(size, format.frameSize));
        return output;
    }

    const std::vector<int16_t> input = to_samples(data, size);
    std::vector<int16_t> resampled(format.frameSize / kBytesPerSample);
    size_t written = 0;
    // The resampler carries state between frames, so it is reset only when the rates or the
    // channel count differ from the last call. If that fails, Push() is not tried.
    if (resampler->ResetIfNeeded(static_cast<int>(sampleRate), static_cast<int>(format.sampleRate),
                                 format.channelCount) != 0 ||
        resampler->Push(input.data(), input.size(), resampled.data(), resampled.size(), written) !=
            0) {
        RTC_LOG(LS_ERROR) << "Failed to resample audio frame";
        throw InvalidParams("Failed to resample audio frame");
    }
    std::memcpy(output.get(), resampled.data(), resampled.size() * kBytesPerSample);
    return output;
}

std::unique_ptr<uint8_t[]> AudioReceiver::mono_to_stereo(const uint8_t* data, size_t size,
                                                         size_t& outSize) {
    const size_t samples = size / kBytesPerSample;
    outSize = samples * 2 * kBytesPerSample;
    auto output = std::make_unique<uint8_t[]>(outSize);
    // The samples (5, -3) become (5, 5, -3, -3), and outSize goes from 4 to 8 bytes.
    for (size_t i = 0; i < samples; ++i) {
        const int16_t sample = sample_at(data, i);
        put_sample(output.get(), 2 * i, sample);
        put_sample(output.get(), 2 * i + 1, sample);
    }
    return output;
}

std::unique_ptr<uint8_t[]> AudioReceiver::stereo_to_mono(const uint8_t* data, size_t size,
                                                         size_t& outSize) {
    // An incomplete last pair is dropped: 10 bytes hold 5 samples, hence 2 pairs and 4 bytes of
    // output.
    const size_t pairs = size / kBytesPerSample / 2;
    outSize = pairs * kBytesPerSample;
    auto output = std::make_unique<uint8_t[]>(outSize);
    for (size_t i = 0; i < pairs; ++i) {
        // Summed in 32 bits because 30000 + 30000 overflows int16_t, while the halved result fits
        // again.
        const int32_t sum = int32_t{sample_at(data, 2 * i)} + sample_at(data, 2 * i + 1);
        put_sample(output.get(), i, static_cast<int16_t>(sum / 2));
    }
    return output;
}

void AudioReceiver::handle_batch(const wrtc::interfaces::media::RemoteAudioSink::Batch& batch) {
    const auto current = format();
    if (!current) {
        return;
    }
    io::AudioFrames converted;
    for (const auto& frame : batch) {
        // The first convertible frame of an ssrc wins, and later ones in the same batch are
        // skipped.
        if (frame == nullptr || converted.contains(frame->ssrc)) {
            continue;
        }
        // Caught per frame, so one source in an unsupported format does not cost the others their
        // audio.
        try {
            auto buffer = convert(*current, reinterpret_cast<const uint8_t*>(frame->data),
                                  frame->data == nullptr ? 0 : frame->size, frame->channels,
                                  frame->sampleRate);
            converted.emplace(frame->ssrc, std::make_pair(std::move(buffer), current->frameSize));
        } catch (const InvalidParams& e) {
            RTC_LOG(LS_ERROR) << "Failed to adapt audio frame: " << e.what();
        }
    }
    // Reached even when no frame could be converted; the callback then receives an empty map.
    // Without a configuration the batch is neither counted nor passed on.
    ++frames;
    framesCallback(converted);
}

} // namespace sonorix::media

// The sinks of the stream manager: frame formats, configuration changes, conversion of received
// audio and video, and what the streamers pass into the kit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"
#include "kit/video/i420_buffer.h"
#include "media/audio_receiver.hpp"
#include "media/audio_streamer.hpp"
#include "media/video_receiver.hpp"
#include "media/video_streamer.hpp"
#include "media_test_support.hpp"

namespace sonorix::media {
namespace {

using testing::AudioRecorder;
using testing::FrameRecorder;
using testing::lines_with;

// keepOpen defaults to true here because a sink treats an equal description as unchanged only when
// it is kept open.
AudioDescription audio(uint32_t rate, uint8_t channels, bool keepOpen = true,
                       const std::string& input = "in.pcm") {
    return AudioDescription(MediaSource::FILE, input, rate, channels, keepOpen);
}

// A width or height of zero or less stands for a size that is not fixed; the tests below use it
// for the automatic resolution.
VideoDescription video(int16_t width, int16_t height, uint8_t fps, bool keepOpen = true) {
    return VideoDescription(MediaSource::EXTERNAL, "", width, height, fps, keepOpen);
}

// One sink takes all formats in turn, so each size must replace the one before. Size is 0 until a
// configuration arrives, while the frame time of 10 ms and the rate of 100 are there from the
// start. At 11025 Hz a frame has 110 whole samples per channel, hence 110 × 2 × 2 = 440 bytes.
TEST(AudioSinkTest, FrameFormatFollowsTheConfiguration) {
    struct Case {
        uint32_t rate;
        uint8_t channels;
        uint64_t frameSize;
    };
    const Case cases[] = {
        {48000, 2, 1920}, {48000, 1, 960}, {44100, 1, 882}, {11025, 2, 440}, {16000, 1, 320},
    };
    AudioSink sink;
    EXPECT_EQ(sink.frame_size(), 0u);
    EXPECT_EQ(sink.frame_time(), 10'000'000u);
    EXPECT_EQ(sink.frame_rate(), 100u);
    for (const Case& c : cases) {
        sink.set_config(audio(c.rate, c.channels, false));
        EXPECT_EQ(sink.frame_size(), c.frameSize) << c.rate << "/" << int(c.channels);
    }
}

TEST(AudioSinkTest, OnlyAChangedDescriptionIsStoredCountedAndLogged) {
    AudioStreamer sink;
    webrtc::LogCapture capture(webrtc::LS_INFO);
    const std::vector<uint8_t> frame(1920);
    // No track is created: the point is the count, which goes up for each call even without a
    // configuration or with a length that does not fit it, as the 1920 bytes do not fit the mono
    // step.
    const auto pass = [&](int count) {
        for (int i = 0; i < count; ++i) {
            sink.send_data(frame.data(), frame.size(), {});
        }
    };
    struct Step {
        std::optional<AudioDescription> description;
        bool changed;
        uint64_t secondsAfter;  // after 250 more frames
    };
    const std::vector<Step> steps = {
        {std::nullopt, false, 2},                       // both absent
        {audio(48000, 2), true, 2},                     // first configuration
        {audio(48000, 2), false, 5},                    // equal, kept open: count goes on
        {audio(48000, 2, false), true, 2},              // equal but not kept open
        {audio(48000, 2, true, "other.pcm"), true, 2},  // another input
        {audio(48000, 1), true, 2},                     // another format
        {std::nullopt, true, 2},                        // removed
    };
    // The steps depend on their order, since each description is compared with the one left by the
    // step before. 250 frames of 10 ms are 2.5 s, reported as 2 whole seconds; the unchanged step
    // carries on to 500 frames and so to 5.
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(sink.set_config(steps[i].description), steps[i].changed) << i;
        pass(250);
        EXPECT_EQ(sink.time(), steps[i].secondsAfter) << i;
    }
    // Four lines for seven steps: setting nothing on an empty sink, repeating an equal description
    // and removing one log no configuration.
    EXPECT_EQ(lines_with(capture, "AudioSink configured with "),
              (std::vector<std::string>{"AudioSink configured with 48000Hz, 16bps, 2 channels",
                                        "AudioSink configured with 48000Hz, 16bps, 2 channels",
                                        "AudioSink configured with 48000Hz, 16bps, 2 channels",
                                        "AudioSink configured with 48000Hz, 16bps, 1 channels"}));
    // The 250 frames since the removal, with the half second that time() drops.
    EXPECT_EQ(sink.nano_time(), 2'500'000'000u);
}

// The frame time is in nanoseconds but cut to whole microseconds: 1,000,000 / 30 gives 33,333 µs,
// so 33,333,000 ns. A rate of 0 must give a time of 0 instead of dividing by it.
TEST(VideoSinkTest, FrameFormatFollowsTheConfiguration) {
    struct Case {
        int16_t width;
        int16_t height;
        uint8_t fps;
        uint64_t frameTime;
        uint64_t frameSize;
    };
    const Case cases[] = {
        {1280, 720, 30, 33'333'000, 1'382'400},
        {640, 360, 25, 40'000'000, 345'600},
        {320, 240, 60, 16'666'000, 115'200},
        // Odd sizes keep their last chroma column and row, as the readers lay them out.
        {641, 481, 15, 66'666'000, 463'043},
        {0, 0, 0, 0, 0},
    };
    VideoSink sink;
    EXPECT_EQ(sink.frame_size(), 0u);
    EXPECT_EQ(sink.frame_time(), 0u);
    for (const Case& c : cases) {
        sink.set_config(video(c.width, c.height, c.fps, false));
        EXPECT_EQ(sink.frame_time(), c.frameTime) << c.width;
        EXPECT_EQ(sink.frame_size(), c.frameSize) << c.width;
        EXPECT_EQ(sink.frame_rate(), c.fps) << c.width;
    }
}

TEST(VideoSinkTest, LogsTheSizeOrAutoResolutionAndCountsWholeSeconds) {
    VideoStreamer sink;
    webrtc::LogCapture capture(webrtc::LS_INFO);
    // With neither side above zero the resolution is logged as automatic; one known side, as in
    // 640x0, is enough to log the numbers. The repeated 1280x720 is kept open and equal, so it
    // returns false and adds no line.
    sink.set_config(video(0, 0, 0));
    sink.set_config(video(-1, 0, 0, false));
    sink.set_config(video(640, 0, 0));
    sink.set_config(video(1280, 720, 30));
    EXPECT_FALSE(sink.set_config(video(1280, 720, 30)));
    // Empty data still counts as a frame. Because the frame time is cut to microseconds, 90 frames
    // at 30 fps fall just short of 3 s.
    for (int i = 0; i < 90; ++i) {
        sink.send_data(nullptr, 0, {});
    }
    EXPECT_EQ(sink.time(), 2u);  // 2.99997 s
    EXPECT_EQ(lines_with(capture, "VideoSink configured with"),
              (std::vector<std::string>{"VideoSink configured with auto resolution",
                                        "VideoSink configured with auto resolution",
                                        "VideoSink configured with 640x0@0fps",
                                        "VideoSink configured with 1280x720@30fps"}));
}

// Copies the samples in the machine's own byte order, the layout that samples_of reads back.
std::vector<uint8_t> pcm(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// `size` is in bytes, and the buffer must hold at least that many; an odd last byte would be left
// out.
std::vector<int16_t> samples_of(const uint8_t* bytes, size_t size) {
    std::vector<int16_t> samples(size / 2);
    std::memcpy(samples.data(), bytes, samples.size() * 2);
    return samples;
}

// Going down to mono averages each left and right pair, and going up repeats each sample. The
// frame size follows the configuration, not what was received.
TEST(AudioReceiverTest, ChannelConversionTable) {
    struct Case {
        const char* name;
        uint8_t frameChannels;
        std::vector<int16_t> in;
        uint8_t configChannels;
        std::vector<int16_t> expectedStart;
        size_t expectedBytes;
    };
    // 48 kHz throughout: 480 samples per channel.
    std::vector<int16_t> mono(480);
    std::vector<int16_t> stereo(960);
    for (size_t i = 0; i < mono.size(); ++i) {
        // A ramp from -2000 in steps of 10, so that a repeated, skipped or shifted sample shows up
        // in the expected start.
        mono[i] = static_cast<int16_t>(i * 10 - 2000);
    }
    // Three pairs at the edges of the average. -3 and 0 give -1.5, cut towards zero to -1; two
    // samples of 32767 must stay 32767, which needs a sum wider than 16 bits; -32768 and -32767
    // give -32767.5, cut to -32767.
    stereo[0] = -3;
    stereo[1] = 0;
    stereo[2] = 32767;
    stereo[3] = 32767;
    stereo[4] = -32768;
    stereo[5] = -32767;
    const Case cases[] = {
        {"mono to stereo", 1, mono, 2, {-2000, -2000, -1990, -1990}, 1920},
        {"stereo to mono", 2, stereo, 1, {-1, 32767, -32767}, 960},
        {"mono as is", 1, mono, 1, {-2000, -1990, -1980}, 960},
        // Only mono and stereo are converted: a stereo frame for three channels becomes mono,
        // and fills the first third of the frame.
        {"stereo for three channels", 2, stereo, 3, {-1, 32767, -32767}, 2880},
    };
    for (const Case& c : cases) {
        // A new receiver for each case, so no conversion state carries over from the format
        // before.
        AudioReceiver receiver;
        receiver.set_config(audio(48000, c.configChannels));
        const auto bytes = pcm(c.in);
        const auto out =
            receiver.resample_frame(bytes.data(), bytes.size(), c.frameChannels, 48000);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(receiver.frame_size(), c.expectedBytes) << c.name;
        // The returned pointer carries no length; frame_size() of the current configuration says
        // how many bytes may be read.
        const auto got = samples_of(out.get(), c.expectedBytes);
        EXPECT_TRUE(std::equal(c.expectedStart.begin(), c.expectedStart.end(), got.begin()))
            << c.name;
    }
    // The frame of three channels holds the 480 mono samples, then silence.
    AudioReceiver receiver;
    receiver.set_config(audio(48000, 3));
    const auto bytes = pcm(std::vector<int16_t>(960, 1000));
    const auto out = receiver.resample_frame(bytes.data(), bytes.size(), 2, 48000);
    // 2880 bytes are 1440 samples, 480 for each of the three channels: 480 converted ones and 960
    // zeros.
    const auto got = samples_of(out.get(), 2880);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 480, 1000), 480);
    EXPECT_EQ(std::count(got.begin() + 480, got.end(), 0), 960);
}

// A sine of `frequency` Hz at `rate`, continuing from sample `start`.
std::vector<int16_t> sine(int rate, int frequency, size_t count, size_t start) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        // The phase runs on from `start`, so frames made one after another join without a jump.
        // This matters at 22050 Hz, where a frame of 220 samples does not hold a whole number of
        // periods of 1 kHz.
        out[i] = static_cast<int16_t>(
            10000 * std::sin(2 * std::numbers::pi * frequency * double(start + i) / rate));
    }
    return out;
}

int zero_crossings(const std::vector<int16_t>& samples) {
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        // Zero counts as positive, so 5, 0, -3 is one crossing and not two. Fewer than two samples
        // give 0.
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return crossings;
}

// Conversion between 44100 and 48000 Hz is expected to fail in both directions with InvalidParams;
// the other pairs must keep the pitch and the loudness of the tone.
TEST(AudioReceiverTest, RateConversionTable) {
    struct Case {
        uint32_t from;
        uint32_t to;
        bool converts;
    };
    const Case cases[] = {
        {16000, 48000, true},  {32000, 48000, true},  {8000, 48000, true},  {48000, 16000, true},
        {44100, 48000, false}, {48000, 44100, false}, {24000, 16000, true}, {22050, 8000, true},
    };
    for (const Case& c : cases) {
        AudioReceiver receiver;
        receiver.set_config(audio(c.to, 1));
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        std::vector<int16_t> converted;
        bool threw = false;
        // 300 ms of a 1 kHz tone, 10 ms at a time; the first 50 ms warm the filter up.
        for (size_t frame = 0; frame < 30 && !threw; ++frame) {
            // Whole samples only: 22050 Hz gives 220 per frame.
            const size_t perFrame = c.from / 100;
            const auto bytes =
                pcm(sine(static_cast<int>(c.from), 1000, perFrame, frame * perFrame));
            try {
                const auto out = receiver.resample_frame(bytes.data(), bytes.size(), 1, c.from);
                // Leaves out frames 0 to 4, so 25 frames, or 250 ms, are judged.
                if (frame >= 5) {
                    const auto s = samples_of(out.get(), receiver.frame_size());
                    converted.insert(converted.end(), s.begin(), s.end());
                }
            } catch (const InvalidParams& e) {
                EXPECT_STREQ(e.what(), "Failed to resample audio frame");
                threw = true;
            }
        }
        EXPECT_EQ(!threw, c.converts) << c.from << " -> " << c.to;
        if (!c.converts) {
            EXPECT_EQ(lines_with(capture, "Failed to resample audio frame").size(), 1u);
            continue;
        }
        // 250 ms of a 1 kHz tone cross zero 500 times, whatever the rate.
        EXPECT_NEAR(zero_crossings(converted), 500, 6) << c.from << " -> " << c.to;
        int peak = 0;
        for (int16_t s : converted) {
            // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
            peak = std::max(peak, std::abs(int{s}));
        }
        EXPECT_NEAR(peak, 10000, 1500) << c.from << " -> " << c.to;
    }
}

std::unique_ptr<wrtc::models::AudioFrame> remote_frame(uint32_t ssrc,
                                                       const std::vector<int16_t>& samples,
                                                       uint32_t rate, size_t channels) {
    auto frame = std::make_unique<wrtc::models::AudioFrame>(ssrc);
    // Points into the caller's vector without copying it, so `samples` must live until the frame
    // has been delivered. The size set next is in bytes, two per sample.
    frame->data = samples.data();
    frame->size = samples.size() * 2;
    frame->sampleRate = rate;
    frame->channels = channels;
    return frame;
}

// Frames arrive one by one through the remote sink, and a batch goes to the callback when as many
// frames have come as there are announced sources. The batch counts as one 10 ms frame however
// many sources it holds.
TEST(AudioReceiverTest, ABatchBecomesOneConvertedFramePerSourceAndCountsOnce) {
    AudioReceiver receiver;
    receiver.open();
    AudioRecorder recorder;
    receiver.on_frames([&](const io::AudioFrames& frames) { recorder.add(frames); });
    const std::vector<int16_t> ignored(480, 1);
    // Source 1 appears in no later check of the first batch, so a frame kept from before the
    // configuration would show up as an extra entry.
    receiver.remote_sink()->send_data(remote_frame(1, ignored, 48000, 1));
    EXPECT_EQ(recorder.batches(), 0u) << "nothing is passed on without a configuration";

    receiver.set_config(audio(48000, 1));
    webrtc::LogCapture capture(webrtc::LS_ERROR);
    // With four sources announced, the fourth frame completes the batch. The repeated frame of
    // source 9 and the refused one with six channels count towards the four, although neither ends
    // up in the batch.
    receiver.remote_sink()->update_audio_source_count(4);
    const std::vector<int16_t> first(480, 100);
    const std::vector<int16_t> second(480, 200);
    const std::vector<int16_t> sixChannels(2880, 5);
    const std::vector<int16_t> stereo(960, 30);
    receiver.remote_sink()->send_data(remote_frame(9, first, 48000, 1));
    receiver.remote_sink()->send_data(remote_frame(9, second, 48000, 1));
    receiver.remote_sink()->send_data(remote_frame(4, sixChannels, 48000, 6));
    // The fourth frame, so the batch is delivered within this call and can be checked right after
    // it without waiting.
    receiver.remote_sink()->send_data(remote_frame(2, stereo, 48000, 2));

    ASSERT_EQ(recorder.batches(), 1u);
    const auto batch = recorder.last();
    // Four frames leave two entries: source 9 is taken once and source 4 is dropped for its six
    // channels.
    ASSERT_EQ(batch.size(), 2u);
    // Ascending ssrc; the first frame of a source in a batch wins.
    EXPECT_EQ(batch[0].first, 2u);
    EXPECT_EQ(batch[0].second, std::vector<int16_t>(480, 30));
    EXPECT_EQ(batch[1].first, 9u);
    EXPECT_EQ(batch[1].second, std::vector<int16_t>(480, 100));
    // The empty needle takes every captured error line, so this also shows that nothing else was
    // logged: the one refused frame gives two lines.
    EXPECT_EQ(lines_with(capture, ""),
              (std::vector<std::string>{
                  "Unsupported audio channels count: 6",
                  "Failed to adapt audio frame: Unsupported audio channels count: 6"}));

    // 249 more batches of four frames each. With the first one that is 2.5 s, cut to 2; counting
    // frames instead of batches would give about 10 s.
    for (int i = 0; i < 249 * 4; ++i) {
        receiver.remote_sink()->send_data(remote_frame(1, first, 48000, 1));
    }
    EXPECT_EQ(receiver.time(), 2u);  // 250 batches of 10 ms
}

// Destroys the receiver while another thread keeps delivering. Destruction has to wait for a
// callback in progress and let none start afterwards, because the callback uses objects the
// receiver does not own. The rounds give the two threads many chances to meet at different points.
TEST(AudioReceiverTest, NoBatchReachesTheReceiverOnceItIsDestroyed) {
    for (int round = 0; round < 20; ++round) {
        auto receiver = std::make_unique<AudioReceiver>();
        receiver->set_config(audio(48000, 1));
        receiver->open();
        std::atomic<int> calls{0};
        std::atomic<bool> destroyed{false};
        std::atomic<int> callsAfterDestruction{0};
        receiver->on_frames([&](const io::AudioFrames&) {
            ++calls;
            if (destroyed) {
                ++callsAfterDestruction;
            }
        });
        // What a connection holds: the sink itself outlives the receiver while it delivers.
        std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink> weak = receiver->remote_sink();
        std::atomic<bool> stop{false};
        std::thread playout([&] {
            const std::vector<int16_t> samples(480, 3);
            while (!stop) {
                // The locked pointer keeps the sink alive for the whole of send_data, even if the
                // receiver goes away meanwhile.
                if (auto sink = weak.lock()) {
                    sink->send_data(remote_frame(1, samples, 48000, 1));
                }
            }
        });
        // Waits for a first batch, so that the receiver is destroyed while deliveries are really
        // running.
        while (calls == 0) {
            std::this_thread::yield();
        }
        receiver.reset();
        // Set only after the destructor has returned, so a batch still finishing during
        // destruction is allowed and anything later is counted. The playout thread is stopped
        // after that, which leaves it a chance to deliver late.
        destroyed = true;
        stop = true;
        // Joined before the checks: the thread might otherwise hold a locked sink, and the weak
        // pointer would not have expired.
        playout.join();
        EXPECT_EQ(callsAfterDestruction, 0);
        EXPECT_TRUE(weak.expired());
    }
}

webrtc::VideoFrame picture(int width, int height, int64_t timestampUs = 0,
                           webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are placed by stride, which may be larger than the width. The gradient wraps at
            // 256 through the cast.
            buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(x + y);
        }
    }
    for (int y = 0; y < buffer->ChromaHeight(); ++y) {
        for (int x = 0; x < buffer->ChromaWidth(); ++x) {
            // U and V get different constants, so swapped or misplaced planes can be told apart in
            // the output.
            buffer->MutableDataU()[y * buffer->StrideU() + x] = 90;
            buffer->MutableDataV()[y * buffer->StrideV() + x] = 240;
        }
    }
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(buffer)
        .set_timestamp_us(timestampUs)
        .set_rotation(rotation)
        .build();
}

// A configured side of zero or less takes the picture's own: 640 by 0 with a picture of 1280 by
// 720 becomes 640 by 720, hence 460,800 × 3 / 2 = 691,200 bytes. The two sides are resolved
// separately, so the proportions are not kept.
TEST(VideoReceiverTest, ScalesEachPictureToTheConfiguredSize) {
    struct Case {
        int16_t width;
        int16_t height;
        int frameWidth;
        int frameHeight;
        uint16_t outWidth;
        uint16_t outHeight;
        size_t bytes;
    };
    const Case cases[] = {
        {640, 360, 1280, 720, 640, 360, 345'600},
        {0, 0, 641, 481, 641, 481, 463'043},  // 308,321 + 2 x 321 x 241
        {640, 0, 1280, 720, 640, 720, 691'200},
        {-5, 120, 160, 90, 160, 120, 28'800},
        {320, 180, 320, 180, 320, 180, 86'400},
    };
    for (const Case& c : cases) {
        VideoReceiver receiver;
        receiver.set_config(video(c.width, c.height, 0));
        receiver.open();
        FrameRecorder recorder;
        receiver.on_frame([&](uint32_t ssrc, io::FrameBuffer frame, wrtc::models::FrameData data) {
            recorder.add(ssrc, std::move(frame), data);
        });
        receiver.remote_sink()->send_frame(
            77, std::make_unique<webrtc::VideoFrame>(picture(
                    c.frameWidth, c.frameHeight, 1'700'000'123'456, webrtc::kVideoRotation_270)));
        const auto frames = recorder.frames();
        // Asserted, because the checks below read frames[0].
        ASSERT_EQ(frames.size(), 1u) << c.width;
        EXPECT_EQ(frames[0].ssrc, 77);
        EXPECT_EQ(frames[0].data.size(), c.bytes) << c.width;
        EXPECT_EQ(frames[0].frameData.width, c.outWidth);
        EXPECT_EQ(frames[0].frameData.height, c.outHeight);
        // The timestamp field as it stands: microseconds, unconverted.
        EXPECT_EQ(frames[0].frameData.absoluteCaptureTimestampMs, 1'700'000'123'456);
        // The rotation is handed on as a value and not applied: width and height stay unswapped
        // even at 270 degrees.
        EXPECT_EQ(frames[0].frameData.rotation, webrtc::kVideoRotation_270);
        // The chroma planes follow the luma plane packed: the last V sample is 240.
        EXPECT_NEAR(frames[0].data.back(), 240, 1) << c.width;
        // The first U sample comes right after the luma plane, at byte 230,400 for 640 by 360. The
        // margin of 1 leaves room for rounding in the scaler.
        EXPECT_NEAR(frames[0].data[c.outWidth * c.outHeight], 90, 1) << c.width;
        EXPECT_EQ(receiver.time(), 0u) << "received video is not counted";
    }
}

// An odd size makes padding visible: 7 × 5 is 35 luma bytes, and each chroma plane is 4 × 3 = 12,
// so 59 in all.
TEST(VideoReceiverTest, APictureOfTheTargetSizePassesUnchanged) {
    VideoReceiver receiver;
    receiver.set_config(video(7, 5, 0));
    receiver.open();
    FrameRecorder recorder;
    receiver.on_frame([&](uint32_t ssrc, io::FrameBuffer frame, wrtc::models::FrameData data) {
        recorder.add(ssrc, std::move(frame), data);
    });
    const auto frame = picture(7, 5);
    receiver.remote_sink()->send_frame(1, std::make_unique<webrtc::VideoFrame>(frame));
    const auto i420 = frame.video_frame_buffer()->ToI420();
    std::vector<uint8_t> expected;
    // Takes 7 bytes from each row and leaves out whatever the stride adds, since the delivered
    // picture is packed.
    for (int y = 0; y < 5; ++y) {
        expected.insert(expected.end(), i420->DataY() + y * i420->StrideY(),
                        i420->DataY() + y * i420->StrideY() + 7);
    }
    // Adds room for both chroma planes: bytes 35 to 46 are then set to the U value and 47 to 58 to
    // the V value.
    expected.insert(expected.end(), 2 * 4 * 3, 0);
    std::fill(expected.begin() + 35, expected.begin() + 35 + 12, 90);
    std::fill(expected.begin() + 47, expected.end(), 240);
    ASSERT_EQ(recorder.frames().size(), 1u);
    EXPECT_EQ(recorder.frames()[0].data, expected);
}

// The sink is open and has a callback, so only the absent configuration can be what holds the
// picture back.
TEST(VideoReceiverTest, WithoutConfigurationPicturesAreIgnored) {
    VideoReceiver receiver;
    receiver.open();
    FrameRecorder recorder;
    receiver.on_frame([&](uint32_t ssrc, io::FrameBuffer frame, wrtc::models::FrameData data) {
        recorder.add(ssrc, std::move(frame), data);
    });
    receiver.remote_sink()->send_frame(1, std::make_unique<webrtc::VideoFrame>(picture(4, 4)));
    EXPECT_TRUE(recorder.frames().empty());
}

// Of the three frames sent, only the last fits: the first comes before any configuration, and the
// second has 1000 bytes where 48 kHz stereo needs 1920.
TEST(AudioStreamerTest, PassesOneConfiguredFrameUncopiedAndDropsOtherLengths) {
    AudioStreamer streamer;
    const auto track = streamer.create_track();
    testing::KitAudioSink sink;
    // The cast to a reference throws if the created track is not an audio track, so the test fails
    // here and not on a null pointer later.
    dynamic_cast<webrtc::AudioTrackInterface&>(*track).AddSink(&sink);

    const std::vector<uint8_t> frame(1920, 1);
    streamer.send_data(frame.data(), frame.size(), {});  // no configuration
    streamer.set_config(audio(48000, 2));
    streamer.send_data(frame.data(), 1000, {});
    streamer.send_data(frame.data(), frame.size(),
                       wrtc::models::FrameData(321, webrtc::kVideoRotation_0, 0, 0));
    EXPECT_EQ(streamer.frame_bytes({}), 1920u);
    ASSERT_EQ(sink.blocks(), 1);
    // The same address as the caller's buffer, which shows that no copy was made on the way.
    EXPECT_EQ(sink.last().data, frame.data());
    EXPECT_EQ(sink.last().frames, 480u);
    EXPECT_EQ(sink.last().channels, 2u);
    EXPECT_EQ(sink.last().rate, 48000);
    EXPECT_EQ(sink.last().captureMs, std::optional<int64_t>(321));
}

TEST(VideoStreamerTest, SendsPicturesOfTheExactSizeOnly) {
    webrtc::ScopedFakeClock clock;
    // Fixes the kit's clock at 5 s, from which the timestamps checked at the end are derived.
    clock.SetTime(webrtc::Timestamp::Millis(5'000));
    VideoStreamer streamer;
    const auto track = streamer.create_track();
    testing::KitVideoSink sink;
    dynamic_cast<webrtc::VideoTrackInterface&>(*track).AddOrUpdateSink(&sink, {});

    // As large as the largest case, so every smaller length below can be taken from the same
    // buffer.
    const std::vector<uint8_t> hd(1'382'400, 16);
    streamer.send_data(hd.data(), hd.size(), {});  // no size known
    streamer.set_config(video(1280, 720, 30));
    struct Case {
        size_t bytes;
        uint16_t width;
        uint16_t height;
        bool sent;
    };
    // A side given in the frame data wins over the configured one, and a zero side falls back to
    // it. So 320 by 0 is read as 320 by 720, which needs 345,600 bytes, and the 115,200 given are
    // refused.
    const Case cases[] = {
        {1'382'400, 0, 0, true},    // the configured size
        {1'000'000, 0, 0, false},   // not a 1280 x 720 picture
        {0, 0, 0, false},           // empty
        {115'200, 320, 240, true},  // the frame data's size
        {115'200, 320, 0, false},   // 320 x 720 needs more
        {345'600, 640, 360, true},
    };
    int sent = 0;
    for (const Case& c : cases) {
        streamer.send_data(
            hd.data(), c.bytes,
            wrtc::models::FrameData(99, webrtc::kVideoRotation_180, c.width, c.height));
        sent += c.sent;
        // Checked after each case and asserted, because a wrong count would carry over into all
        // the later ones.
        ASSERT_EQ(sink.frames(), sent) << c.bytes;
    }
    EXPECT_EQ(sink.last().width(), 640);
    EXPECT_EQ(sink.last().height(), 360);
    EXPECT_EQ(sink.last().rotation(), webrtc::kVideoRotation_180);
    // On the kit's clock, which stood still: the three pictures sent are a millisecond apart.
    EXPECT_EQ(sink.last().timestamp_us(), 5'002'000);
    EXPECT_EQ(streamer.frame_bytes({}), 1'382'400u);
    // The size in the frame data is used here too: 3 by 3 gives 9 + 2 × (2 × 2) = 17 bytes.
    EXPECT_EQ(streamer.frame_bytes(wrtc::models::FrameData(0, webrtc::kVideoRotation_0, 3, 3)),
              17u);
}

} // namespace
} // namespace sonorix::media

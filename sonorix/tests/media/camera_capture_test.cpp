// The camera module: format choice, errors, scaling into the described size (odd sizes
// included), pausing and detaching over a fake camera; the V4L2 backend over a fake video node
// (format lists, conversion of each pixel format, capture into the module); the synthetic
// camera, listed by its setting and streaming into a stream manager.
#include "media/devices/camera_capturer_module.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wrtc/utils/safe_thread.hpp>

#include "device_test_support.hpp"
#include "exceptions/exceptions.hpp"
#include "fake_v4l2_node.hpp"
#include "io_test_support.hpp"
#include "kit/video/i420_buffer.h"
#include "media/devices/device_metadata.hpp"
#include "media/devices/media_device.hpp"
#include "media/devices/synthetic_camera.hpp"
#include "media/devices/v4l2_camera_backend.hpp"
#include "media/raw_format.hpp"
#include "media/stream_manager.hpp"
#include "media/video_sink.hpp"

namespace sonorix::media::devices {
namespace {

using fake_v4l2::FakeNode;
using fake_v4l2::FakeV4l2Device;
using testing::FakePacingClock;
using testing::Waitable;

// The id is wrapped by camera_metadata into the string that the module reads back to find its
// camera, so a test names a camera by the same id that the backend lists.
VideoDescription camera(const std::string& id, int16_t width, int16_t height, uint8_t fps) {
    return VideoDescription(MediaSource::DEVICE, camera_metadata(id), width, height, fps);
}

// The pixel format defaults to YUYV, so tests about size and rate can leave it out and two formats
// then differ only in what the test varies.
CameraFormat format(int32_t width, int32_t height, std::vector<FrameRateRange> ranges,
                    uint32_t pixelFormat = V4L2_PIX_FMT_YUYV) {
    return CameraFormat{width, height, pixelFormat, std::move(ranges)};
}

// A flat picture: every sample of each plane the same.
webrtc::scoped_refptr<webrtc::I420Buffer> flat(int width, int height, uint8_t y, uint8_t u,
                                                uint8_t v) {
    // Rows are reached through each plane's stride and filled only for the picture's width, so the
    // helper does not depend on rows lying end to end.
    auto picture = webrtc::I420Buffer::Create(width, height);
    for (int row = 0; row < height; ++row) {
        std::memset(picture->MutableDataY() + row * picture->StrideY(), y, width);
    }
    // Chroma is rounded up so that odd sizes keep their last column and row: a 5 × 3 picture has
    // chroma planes of 3 × 2. Dividing without the + 1 would leave their edges unset.
    for (int row = 0; row < (height + 1) / 2; ++row) {
        std::memset(picture->MutableDataU() + row * picture->StrideU(), u, (width + 1) / 2);
        std::memset(picture->MutableDataV() + row * picture->StrideV(), v, (width + 1) / 2);
    }
    return picture;
}

// Collects what a reader hands out, so that a test can wait for it and then look at it. Both
// callbacks change the fields through update(), and the getters take the same mutex, because
// pictures may come from a capture thread while the test thread reads.
class Pictures : public Waitable {
public:
    // The callbacks capture this object, so it must outlive the reader's deliveries; the tests
    // declare it before the module for that reason. They also attach before opening, so that the
    // first picture is not missed.
    void attach(io::BaseReader& reader) {
        reader.on_data([this](io::FrameBuffer frame, wrtc::models::FrameData data) {
            update([&] { frames_.emplace_back(std::move(frame), data); });
        });
        reader.on_eof([this] { update([&] { ++ends_; }); });
    }
    // How many times the reader reported the end of its stream.
    size_t ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    bool wait_for_end() const {
        // Predicates given to wait() read the fields directly. They must not call ends() or
        // count(), which take the mutex themselves.
        return wait([&] { return ends_ > 0; });
    }
    // Returns a copy made under the lock, so the caller can go through the frames while more
    // arrive.
    std::vector<std::pair<io::FrameBuffer, wrtc::models::FrameData>> all() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    bool wait_for(size_t count) const {
        // Satisfied by at least this many frames. A test that needs an exact number has to check
        // count() as well.
        return wait([&] { return frames_.size() >= count; });
    }

private:
    std::vector<std::pair<io::FrameBuffer, wrtc::models::FrameData>> frames_;
    size_t ends_ = 0;
};

// Every sample of one plane of an I420 frame of the given size equals `value`.
bool plane_is(const io::FrameBuffer& frame, int width, int height, int plane, int value,
              int tolerance = 0) {
    // The planes lie one after another without padding. For 5 × 3 the luma takes bytes 0 to 14,
    // the first chroma plane 15 to 20 and the second 21 to 26. The frame must hold all of these
    // bytes, since its size is not checked here.
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const size_t begin = plane == 0 ? 0 : plane == 1 ? luma : luma + chroma;
    const size_t end = plane == 0 ? luma : begin + chroma;
    for (size_t i = begin; i < end; ++i) {
        if (std::abs(frame[i] - value) > tolerance) return false;
    }
    return true;
}

// A camera driven by the test.
class FakeCameraBackend : public CameraBackend {
public:
    // Writes what it was started with into the backend that made it, and delivers pictures in one
    // of two ways: from its own thread in a tight loop when the backend is continuous, or one at a
    // time when the test calls deliver().
    class Capturer : public CameraCapturer {
    public:
        Capturer(FakeCameraBackend& owner, CameraCaptureDelegate& delegate)
            : owner_(owner), delegate_(delegate) {}
        // A std::thread destroyed while still joinable ends the program, so destruction goes
        // through stop(), which joins it.
        ~Capturer() override { stop(); }
        std::optional<std::string> start(const CameraFormat& format, int fps) override {
            owner_.started = format;
            owner_.startedFps = fps;
            // Set before the thread is launched: the loop tests this flag first and would
            // otherwise end without delivering anything.
            streaming_ = true;
            if (owner_.continuous) {
                thread_ = std::thread([this] {
                    // Made once and sent again and again with no pause between deliveries, which
                    // keeps on_frame busy at nearly every moment the test might pick to tear the
                    // module down.
                    const auto picture = flat(64, 48, 90, 100, 110);
                    while (streaming_) delegate_.on_frame(*picture, webrtc::kVideoRotation_0);
                });
            }
            return std::nullopt;
        }
        // Clears the flag before joining, since the loop ends only when it sees the flag down.
        // Once this returns, the thread makes no more calls to the delegate. A second call finds
        // nothing to join and does nothing.
        void stop() override {
            streaming_ = false;
            if (thread_.joinable()) thread_.join();
        }
        // Runs on the caller's thread and does not look at the streaming flag, so whatever the
        // delegate does within on_frame is done when this returns.
        void deliver(const webrtc::I420BufferInterface& picture, webrtc::VideoRotation rotation) {
            delegate_.on_frame(picture, rotation);
        }
        CameraCaptureDelegate& delegate() { return delegate_; }

    private:
        FakeCameraBackend& owner_;
        CameraCaptureDelegate& delegate_;
        std::atomic<bool> streaming_{false};
        std::thread thread_;
    };

    std::vector<CameraDevice> devices() override { return cameras; }
    std::vector<CameraFormat> supported_formats(const std::string&) override { return formats; }
    std::optional<CameraFormat> active_format(const std::string&) override { return active; }
    std::unique_ptr<CameraCapturer> make_capturer(const std::string&,
                                                  CameraCaptureDelegate& delegate,
                                                  const wrtc::utils::PacingClock&) override {
        // Ownership goes to the caller while the backend keeps a plain pointer for the test. That
        // pointer is valid only as long as the module keeps the capturer alive.
        auto made = std::make_unique<Capturer>(*this, delegate);
        capturer = made.get();
        return made;
    }

    std::vector<CameraDevice> cameras = {{"cam-1", "Front"}, {"cam-2", "Back"}};
    std::vector<CameraFormat> formats = {format(640, 480, {{1, 30}}),
                                         format(1280, 720, {{1, 30}}),
                                         format(1920, 1080, {{1, 30}})};
    // This size is absent from the list above, so a test can tell the fallback to the active
    // format from a choice made among the listed ones.
    std::optional<CameraFormat> active = format(800, 600, {{30, 30}});
    // Read once, in start(), so a test has to set it before opening the module.
    bool continuous = false;
    std::optional<CameraFormat> started;
    int startedFps = 0;
    Capturer* capturer = nullptr;
};

TEST(CameraFormatChoiceTest, ClosestFormatThatOffersTheRate) {
    struct Case {
        std::vector<CameraFormat> formats;
        int width, height, fps;
        // An index into formats, not a format; empty when no format offers the rate.
        std::optional<size_t> chosen;
    };
    // Adding the width and height differences, 1200 × 720 and 1360 × 720 are both 80 away from
    // 1280 × 720, which makes the tie. In the fourth case 1920 × 1080 is 640 + 360 = 1000 away and
    // 320 × 240 is 960 + 480 = 1440 away, so the larger one wins.
    const Case cases[] = {
        // The exact size, among formats offering 1 to 30 fps.
        {{format(640, 480, {{1, 30}}), format(1280, 720, {{1, 30}}), format(1920, 1080, {{1, 30}})},
         1280, 720, 30, 1},
        // Two at the same distance: the first wins.
        {{format(1200, 720, {{1, 30}}), format(1360, 720, {{1, 30}})}, 1280, 720, 30, 0},
        // No range reaches 60 fps.
        {{format(640, 480, {{1, 30}}), format(1280, 720, {{15, 30}})}, 1280, 720, 60, std::nullopt},
        // Only the first range that holds the rate counts; a farther format with it loses.
        {{format(1920, 1080, {{5, 10}, {25, 30}}), format(320, 240, {{30, 30}})}, 1280, 720, 30, 0},
        // A format without the rate is passed over even when it is closer.
        {{format(1280, 720, {{1, 15}}), format(640, 480, {{1, 30}})}, 1280, 720, 30, 1},
        {{}, 640, 480, 30, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CameraCapturerModule::choose_format(c.formats, c.width, c.height, c.fps), c.chosen);
    }
}

// Each refusal must come out of the constructor, before anything is opened, as a MediaDeviceError
// with its own message. The first input is valid JSON whose id is a number instead of a string,
// and the second is not JSON at all.
TEST(CameraModuleTest, RefusesWhatItCannotOpen) {
    struct Case {
        std::string input;
        bool withActive;
        const char* message;
    };
    const Case cases[] = {
        {R"({"id":7})", true, "Invalid device metadata"},
        {"not json", true, "Invalid device metadata"},
        {camera_metadata("cam-9"), true, "Camera device not found"},
        {camera_metadata("cam-2"), false, "No supported camera format found"},
    };
    for (const Case& c : cases) {
        FakeCameraBackend backend;
        backend.formats = {format(640, 480, {{1, 30}})};
        // The description asks for 60 fps and the only listed format stops at 30, so the active
        // format is the one remaining choice. Taking it away is what leads to the last message.
        if (!c.withActive) backend.active.reset();
        VideoSink sink;
        const VideoDescription description(MediaSource::DEVICE, c.input, 640, 480, 60);
        try {
            CameraCapturerModule module(description, &sink, backend);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.input;
        } catch (const MediaDeviceError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.input;
        }
    }
}

TEST(CameraModuleTest, TakesTheActiveFormatWhenNoneOffersTheRate) {
    FakeCameraBackend backend;
    VideoSink sink;
    CameraCapturerModule module(camera("cam-2", 1280, 720, 60), &sink, backend);
    EXPECT_EQ(module.chosen_format(), *backend.active);
    module.open();
    // Opening a module that is already open must be accepted without an error.
    module.open();
    ASSERT_TRUE(backend.started);
    EXPECT_EQ(*backend.started, *backend.active);
    // The requested rate is passed on unchanged, even though the active format lists only 30 fps.
    EXPECT_EQ(backend.startedFps, 60);
}

TEST(CameraModuleTest, StretchesEveryPictureToTheDescribedSizeWithItsRotation) {
    struct Case {
        int16_t width, height;
        int pictureWidth, pictureHeight;
    };
    // Even and odd sizes: the chroma planes are rounded up, and nothing is written past them.
    const Case cases[] = {{640, 480, 1920, 1080}, {641, 481, 1920, 1080}, {5, 3, 12, 8}};
    for (const Case& c : cases) {
        FakeCameraBackend backend;
        VideoSink sink;
        Pictures pictures;
        CameraCapturerModule module(camera("cam-1", c.width, c.height, 30), &sink, backend);
        pictures.attach(module);
        module.open();
        backend.capturer->deliver(*flat(c.pictureWidth, c.pictureHeight, 81, 90, 240),
                                  webrtc::kVideoRotation_90);
        // No wait is needed: deliver() called the delegate on this thread, so the picture has
        // already been handed out.
        const auto all = pictures.all();
        ASSERT_EQ(all.size(), 1u);
        const auto& [bytes, data] = all[0];
        // For 5 × 3 this is 15 luma bytes and two chroma planes of 6, 27 in all.
        EXPECT_EQ(bytes.size(), i420_frame_bytes(c.width, c.height)) << c.width;
        // The rotation is carried beside the picture and not applied to it: at 90 degrees the
        // width and height stay as described instead of changing places.
        EXPECT_EQ(data, wrtc::models::FrameData(0, webrtc::kVideoRotation_90, c.width, c.height));
        // The box filter may round a flat plane down by one.
        EXPECT_TRUE(plane_is(bytes, c.width, c.height, 0, 81, 1)) << c.width;
        EXPECT_TRUE(plane_is(bytes, c.width, c.height, 1, 90, 1)) << c.width;
        EXPECT_TRUE(plane_is(bytes, c.width, c.height, 2, 240, 1)) << c.width;
    }
}

TEST(CameraModuleTest, APausedCameraDeliversNothing) {
    FakeCameraBackend backend;
    VideoSink sink;
    Pictures pictures;
    CameraCapturerModule module(camera("cam-1", 64, 48, 30), &sink, backend);
    pictures.attach(module);
    module.open();
    const auto picture = flat(64, 48, 1, 2, 3);
    backend.capturer->deliver(*picture, webrtc::kVideoRotation_0);
    EXPECT_TRUE(module.set_enabled(false));
    backend.capturer->deliver(*picture, webrtc::kVideoRotation_0);
    EXPECT_TRUE(module.set_enabled(true));
    backend.capturer->deliver(*picture, webrtc::kVideoRotation_0);
    // The first and third pictures arrive. The one delivered while paused is dropped, not kept
    // back for later, or the count would be 3.
    EXPECT_EQ(pictures.count(), 2u);
}

TEST(CameraModuleTest, NoPictureReachesAModuleThatIsGone) {
    FakeCameraBackend backend;
    backend.continuous = true;
    VideoSink sink;
    Pictures pictures;
    auto module = std::make_unique<CameraCapturerModule>(camera("cam-1", 32, 24, 30), &sink, backend);
    pictures.attach(*module);
    module->open();
    // Ten pictures show that the capture thread is in full flow, so the module is destroyed while
    // deliveries are being made and not before they begin.
    ASSERT_TRUE(pictures.wait_for(10));
    module.reset();
    // Taken after the module is gone. The collector is still alive, so a late picture would raise
    // the count instead of touching freed memory; the yield gives another thread the chance to
    // deliver one.
    const size_t delivered = pictures.count();
    std::this_thread::yield();
    EXPECT_EQ(pictures.count(), delivered);
}

TEST(CameraModuleTest, ADetachedDelegateDropsPictures) {
    // A delegate made on its own has no module behind it, so on_frame has to notice the null owner
    // and return.
    SrxCameraCapturerDelegate delegate;
    EXPECT_EQ(delegate.owner_module(), nullptr);
    delegate.on_frame(*flat(4, 4, 0, 0, 0), webrtc::kVideoRotation_0);  // nothing to hand to
}

// Builds a backend from two functions, one listing the paths and one opening a path. Both hold
// their own copy of the map, but the nodes are only pointed to and must outlive the backend. Every
// opened device refers to the same node, so a test can change the node later and the open device
// is affected.
V4l2CameraBackend backend_of(std::map<std::string, FakeNode*> nodes) {
    return V4l2CameraBackend(
        [nodes] {
            std::vector<std::string> paths;
            for (const auto& [path, node] : nodes) paths.push_back(path);
            return paths;
        },
        [nodes](const std::string& path) -> std::unique_ptr<V4l2Device> {
            const auto found = nodes.find(path);
            if (found == nodes.end() || found->second->openError != 0) {
                // Failure is reported as a system open call does it, with the reason in errno. The
                // set-up tests expect the text of exactly this error in the message.
                errno = found == nodes.end() ? ENOENT : found->second->openError;
                return nullptr;
            }
            return std::make_unique<FakeV4l2Device>(*found->second);
        });
}

// A pixel format that the backend does not convert; the tests use it to check that such formats
// are left out of the list.
constexpr uint32_t kH264 = v4l2_fourcc('H', '2', '6', '4');

TEST(V4l2BackendTest, FormatsOfEveryConvertiblePixelFormatAndSize) {
    FakeNode node;
    // Intervals are seconds per frame, the inverse of a rate: 1/30 is 30 fps and 2/15 is 7.5 fps.
    // The three YUYV intervals therefore become one range of 7.5 to 30, and the MJPEG steps from
    // 1/60 to 1/5 become 5 to 60.
    node.formats = {
        {V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}, std::nullopt, {{1, 30}, {1, 15}, {2, 15}},
         std::nullopt},
        {kH264, {{1920, 1080}}, std::nullopt, {{1, 30}}, std::nullopt},
        {V4L2_PIX_FMT_MJPEG, {}, v4l2_frmsize_stepwise{160, 1920, 8, 120, 1080, 8}, {},
         v4l2_frmival_stepwise{{1, 60}, {1, 5}, {1, 60}}},
    };
    FakeV4l2Device device(node);
    const auto formats = V4l2CameraBackend::read_formats(device);
    // The MJPEG entry gives limits and a step of 8 instead of a list, and is expected to come out
    // as a few common sizes within them, not as every possible step. Order matters in this
    // comparison: formats follow the node's order, then size.
    const std::vector<CameraFormat> expected = {
        format(640, 480, {{7.5, 30}}), format(1280, 720, {{7.5, 30}}),
        format(320, 240, {{5, 60}}, V4L2_PIX_FMT_MJPEG), format(640, 360, {{5, 60}}, V4L2_PIX_FMT_MJPEG),
        format(640, 480, {{5, 60}}, V4L2_PIX_FMT_MJPEG), format(800, 600, {{5, 60}}, V4L2_PIX_FMT_MJPEG),
        format(1280, 720, {{5, 60}}, V4L2_PIX_FMT_MJPEG),
        format(1920, 1080, {{5, 60}}, V4L2_PIX_FMT_MJPEG),
    };
    EXPECT_EQ(formats, expected);
}

TEST(V4l2BackendTest, ListsCaptureNodesWithReadableNamesOnly) {
    const FakeNode::Format yuyv{V4L2_PIX_FMT_YUYV, {{640, 480}}, std::nullopt, {{1, 30}}, std::nullopt};
    FakeNode camera, metadata, badName, closed, h264Only;
    // These four share a usable format, so whatever keeps three of them off the list is the one
    // thing changed on each below. The fifth node works but offers only a format that cannot be
    // converted.
    for (FakeNode* node : {&camera, &metadata, &badName, &closed}) node->formats = {yuyv};
    h264Only.formats = {{kH264, {{640, 480}}, std::nullopt, {{1, 30}}, std::nullopt}};
    // Streams metadata instead of video, so it is not a camera even though it lists a video
    // format.
    metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    // The byte 0xff never occurs in valid UTF-8, so this name cannot be passed on as text.
    badName.card = "bad \xff name";
    closed.openError = ENOENT;
    camera.current.width = 640;
    camera.current.height = 480;
    camera.current.pixelformat = V4L2_PIX_FMT_YUYV;
    auto backend = backend_of({{"/dev/video0", &camera}, {"/dev/video1", &metadata},
                               {"/dev/video2", &badName}, {"/dev/video3", &closed},
                               {"/dev/video4", &h264Only}});
    const auto cameras = CameraCapturerModule::get_sources(backend);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].name, "Fake camera");
    EXPECT_EQ(cameras[0].metadata, R"({"id":"/dev/video0"})");
    // The active format comes from what the node is currently set to, with its single rate given
    // as a range whose ends are equal.
    EXPECT_EQ(backend.active_format("/dev/video0"), format(640, 480, {{30, 30}}));
    // A node that cannot be opened gives an empty result here, not an exception.
    EXPECT_EQ(backend.active_format("/dev/video3"), std::nullopt);
}

// Pictures in each pixel format, packed by hand from known planes.
struct Planes {
    int width, height;
    std::vector<uint8_t> y, u, v;  // chroma (width + 1) / 2 by (height + 1) / 2
    uint8_t Y(int x, int r) const { return y[r * width + x]; }
    // Takes luma coordinates and halves them, so four neighbouring pixels share one sample. With
    // width 5, pixel (4, 2) reads index 1 * 3 + 2 = 5, the last sample of a 3 × 2 plane.
    uint8_t U(int x, int r) const { return u[(r / 2) * ((width + 1) / 2) + x / 2]; }
    uint8_t V(int x, int r) const { return v[(r / 2) * ((width + 1) / 2) + x / 2]; }
};

Planes numbered_planes(int width, int height) {
    Planes p{width, height, {}, {}, {}};
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    // The remainder is taken before 16 is added, so values run from 16 to 215: i = 30 gives 210 %
    // 200 = 10, then 26. Neighbours differ, and each plane has its own start and step, so a
    // shifted row or swapped chroma planes show up in the comparison.
    for (int i = 0; i < width * height; ++i) p.y.push_back(static_cast<uint8_t>(16 + i * 7 % 200));
    for (int i = 0; i < cw * ch; ++i) {
        p.u.push_back(static_cast<uint8_t>(40 + i * 13 % 150));
        p.v.push_back(static_cast<uint8_t>(60 + i * 11 % 150));
    }
    return p;
}

// Lays the planes out as a driver would, with each line filled up with zeros to the stride. The
// stride is in bytes, so YUYV and UYVY need at least twice the width.
std::vector<uint8_t> pack(const Planes& p, uint32_t pixelFormat, int stride) {
    std::vector<uint8_t> out;
    const int cw = (p.width + 1) / 2;
    const int ch = (p.height + 1) / 2;
    const auto row_end = [&](size_t written, size_t rowStart) {
        // Pads the current row to the full stride and never shortens it: a YUYV row of 6 pixels
        // takes 12 bytes, and a stride of 16 adds 4 zeros.
        out.resize(std::max(out.size(), rowStart + stride), 0);
        (void)written;
    };
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
            for (int r = 0; r < p.height; ++r) {
                const size_t start = out.size();
                for (int x = 0; x < p.width; x += 2) {
                    // Two pixels share one pair of chroma samples, so the width must be even: x +
                    // 1 would otherwise fall in the next row. Rows r and r + 1 of an even r carry
                    // the same chroma, because U() and V() halve the row.
                    const uint8_t y0 = p.Y(x, r), y1 = p.Y(x + 1, r), u = p.U(x, r), v = p.V(x, r);
                    if (pixelFormat == V4L2_PIX_FMT_YUYV) out.insert(out.end(), {y0, u, y1, v});
                    else out.insert(out.end(), {u, y0, v, y1});
                }
                row_end(out.size(), start);
            }
            break;
        case V4L2_PIX_FMT_NV12:
            for (int r = 0; r < p.height; ++r) {
                const size_t start = out.size();
                for (int x = 0; x < p.width; ++x) out.push_back(p.Y(x, r));
                row_end(out.size(), start);
            }
            // The interleaved chroma uses the full stride, with two bytes per sample pair. At
            // width 5 that makes 6 bytes, one more than a luma row, so the stride must allow for
            // it.
            for (int r = 0; r < ch; ++r) {
                const size_t start = out.size();
                for (int x = 0; x < cw; ++x) {
                    out.push_back(p.u[r * cw + x]);
                    out.push_back(p.v[r * cw + x]);
                }
                row_end(out.size(), start);
            }
            break;
        default:  // YU12, chroma rows half the stride
            for (int r = 0; r < p.height; ++r) {
                const size_t start = out.size();
                for (int x = 0; x < p.width; ++x) out.push_back(p.Y(x, r));
                row_end(out.size(), start);
            }
            for (const auto* plane : {&p.u, &p.v}) {
                for (int r = 0; r < ch; ++r) {
                    const size_t start = out.size();
                    for (int x = 0; x < cw; ++x) out.push_back((*plane)[r * cw + x]);
                    // Sets the row to exactly half the stride, so the samples must fit: a stride
                    // of 8 gives 4 bytes for the 3 samples of width 5.
                    out.resize(start + stride / 2, 0);
                }
            }
    }
    return out;
}

TEST(V4l2BackendTest, ConvertsEachPixelFormatExactly) {
    struct Case {
        uint32_t pixelFormat;
        int width, height;
        int stride;  // bytes per line given by the driver
        // When false, convert() is given 0 for the line length and has to work it out from the
        // width and pixel format; when true, it must use the given stride and skip the padding.
        bool padded;
    };
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, 6, 4, 12, false}, {V4L2_PIX_FMT_YUYV, 6, 4, 16, true},
        {V4L2_PIX_FMT_UYVY, 6, 4, 12, false}, {V4L2_PIX_FMT_NV12, 6, 4, 6, false},
        {V4L2_PIX_FMT_NV12, 5, 3, 8, true},   {V4L2_PIX_FMT_YUV420, 6, 4, 6, false},
        {V4L2_PIX_FMT_YUV420, 5, 3, 8, true},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.pixelFormat) + " " + std::to_string(c.width) +
                                 "x" + std::to_string(c.height) + "/" + std::to_string(c.stride);
        // Packed formats share chroma between two rows: the planes are made that way.
        const Planes planes = numbered_planes(c.width, c.height);
        const auto data = pack(planes, c.pixelFormat, c.stride);
        auto picture = webrtc::I420Buffer::Create(c.width, c.height);
        ASSERT_TRUE(V4l2CameraBackend::convert(c.pixelFormat, data.data(), data.size(),
                                               c.padded ? static_cast<uint32_t>(c.stride) : 0,
                                               *picture))
            << name;
        // Compared without tolerance. The two rows that share chroma were packed with equal
        // values, so combining them cannot change a sample.
        for (int r = 0; r < c.height; ++r) {
            for (int x = 0; x < c.width; ++x) {
                ASSERT_EQ(picture->DataY()[r * picture->StrideY() + x], planes.Y(x, r)) << name;
                ASSERT_EQ(picture->DataU()[(r / 2) * picture->StrideU() + x / 2], planes.U(x, r)) << name;
                ASSERT_EQ(picture->DataV()[(r / 2) * picture->StrideV() + x / 2], planes.V(x, r)) << name;
            }
        }
        // A row short is not a picture.
        EXPECT_FALSE(V4l2CameraBackend::convert(c.pixelFormat, data.data(), data.size() - c.stride,
                                                c.padded ? static_cast<uint32_t>(c.stride) : 0,
                                                *picture))
            << name;
    }
}

// A JPEG of flat planes, made by FFmpeg from raw full-range 4:2:0 samples.
std::vector<uint8_t> ffmpeg_jpeg(const io::testing::TempDir& dir, int width, int height,
                                 uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> raw(static_cast<size_t>(width) * height, y);
    // Chroma sizes are halved without rounding up, so width and height must be even for the file
    // to hold the number of bytes ffmpeg expects.
    raw.insert(raw.end(), static_cast<size_t>(width / 2) * (height / 2), u);
    raw.insert(raw.end(), static_cast<size_t>(width / 2) * (height / 2), v);
    const std::string in = dir.write("flat.yuv", raw);
    const std::string out = dir.path("flat.jpg");
    // The yuvj420p format marks the samples as full range, which keeps ffmpeg from rescaling them,
    // and the low -q:v value keeps the loss small enough for the tolerances used by the tests.
    const std::string command = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuvj420p -s " +
                                std::to_string(width) + "x" + std::to_string(height) + " -i '" +
                                in + "' -frames:v 1 -q:v 2 -f mjpeg '" + out + "'";
    // A missing or failing ffmpeg gives an empty result, which callers must check, so that the
    // test fails there and not later in the decoder.
    if (std::system(command.c_str()) != 0) return {};
    return io::testing::read_file(out);
}

TEST(V4l2BackendTest, DecodesMjpeg) {
    io::testing::TempDir dir;
    const auto jpeg = ffmpeg_jpeg(dir, 64, 48, 100, 60, 200);
    ASSERT_FALSE(jpeg.empty()) << "ffmpeg could not make the JPEG";
    auto picture = webrtc::I420Buffer::Create(64, 48);
    ASSERT_TRUE(V4l2CameraBackend::convert(V4L2_PIX_FMT_MJPEG, jpeg.data(), jpeg.size(), 0, *picture));
    // JPEG works in blocks of 8 × 8, and steps of 7 and 5 land on different positions within them.
    // The tolerance of 2 allows for the loss in compression.
    for (int r = 0; r < 48; r += 7) {
        for (int x = 0; x < 64; x += 5) {
            EXPECT_NEAR(picture->DataY()[r * picture->StrideY() + x], 100, 2);
            EXPECT_NEAR(picture->DataU()[(r / 2) * picture->StrideU() + x / 2], 60, 2);
            EXPECT_NEAR(picture->DataV()[(r / 2) * picture->StrideV() + x / 2], 200, 2);
        }
    }
    // A cut-off JPEG is refused rather than read past its end.
    EXPECT_FALSE(V4l2CameraBackend::convert(V4L2_PIX_FMT_MJPEG, jpeg.data(), jpeg.size() / 3, 0,
                                            *picture));
}

TEST(V4l2BackendTest, CapturesThroughTheModuleInTheChosenFormat) {
    io::testing::TempDir dir;
    struct Case {
        uint32_t pixelFormat;
        std::vector<uint8_t> picture;  // 64 × 48
    };
    const Planes planes = [] {
        Planes p{64, 48, std::vector<uint8_t>(64 * 48, 120), std::vector<uint8_t>(32 * 24, 70),
                 std::vector<uint8_t>(32 * 24, 180)};
        return p;
    }();
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, pack(planes, V4L2_PIX_FMT_YUYV, 128)},
        {V4L2_PIX_FMT_NV12, pack(planes, V4L2_PIX_FMT_NV12, 64)},
        {V4L2_PIX_FMT_MJPEG, ffmpeg_jpeg(dir, 64, 48, 120, 70, 180)},
    };
    // Follows one picture all the way: the module chooses a format, the backend sets it on the
    // node, the node hands out a buffer, and the picture is converted, scaled and given to the
    // reader.
    for (const Case& c : cases) {
        ASSERT_FALSE(c.picture.empty());
        FakeNode node;
        // Asked for 48 × 48, the module has 32 × 24 at a distance of 16 + 24 = 40 and 128 × 96 at
        // 80 + 48 = 128, so the middle size must win wherever it stands in the list.
        node.formats = {{c.pixelFormat, {{32, 24}, {64, 48}, {128, 96}}, std::nullopt, {{1, 30}}, std::nullopt}};
        auto backend = backend_of({{"/dev/video0", &node}});
        VideoSink sink;
        Pictures pictures;
        CameraCapturerModule module(camera("/dev/video0", 48, 48, 30), &sink, backend);
        pictures.attach(module);
        EXPECT_EQ(module.chosen_format().width, 64);  // 16 + 0 from 48 × 48
        module.open();
        {
            // The capture thread may be using the node by now, so its fields are read under its
            // mutex.
            std::lock_guard lock(node.mutex);
            EXPECT_EQ(node.current.width, 64u);
            EXPECT_EQ(node.current.height, 48u);
            EXPECT_EQ(node.current.pixelformat, c.pixelFormat);
            EXPECT_EQ(node.interval.denominator, 30u);
        }
        // capture() tells whether the node took the picture. Should the wait give up, one last
        // direct attempt decides the result.
        ASSERT_TRUE(Waitable().wait([&] { return node.capture(c.picture); }) ||
                    node.capture(c.picture));
        ASSERT_TRUE(pictures.wait_for(1));
        const auto [bytes, data] = pictures.all()[0];
        EXPECT_EQ(data.width, 48);
        EXPECT_EQ(data.height, 48);
        // The picture was squeezed from 64 to 48 columns and, for MJPEG, also compressed; flat
        // planes should come through both within 2.
        EXPECT_TRUE(plane_is(bytes, 48, 48, 0, 120, 2)) << c.pixelFormat;
        EXPECT_TRUE(plane_is(bytes, 48, 48, 1, 70, 2)) << c.pixelFormat;
        EXPECT_TRUE(plane_is(bytes, 48, 48, 2, 180, 2)) << c.pixelFormat;
    }
}

TEST(V4l2BackendTest, ACameraUnpluggedWhileCapturingEndsItsStreamOnce) {
    const std::vector<uint8_t> picture(64 * 48 * 2, 128);  // YUYV
    FakeNode node;
    node.formats = {{V4L2_PIX_FMT_YUYV, {{64, 48}}, std::nullopt, {{1, 30}}, std::nullopt}};
    auto backend = backend_of({{"/dev/video0", &node}});
    VideoSink sink;
    Pictures pictures;
    {
        CameraCapturerModule module(camera("/dev/video0", 64, 48, 30), &sink, backend);
        pictures.attach(module);
        module.open();
        ASSERT_TRUE(Waitable().wait([&] { return node.capture(picture); }) ||
                    node.capture(picture));
        // One picture has to arrive first, so that the unplugging hits a running capture and not
        // the set-up.
        ASSERT_TRUE(pictures.wait_for(1));
        EXPECT_EQ(pictures.ends(), 0u);

        {
            std::lock_guard lock(node.mutex);
            node.unplugged = true;
        }
        ASSERT_TRUE(pictures.wait_for_end());
    }
    // Checked after the module has been destroyed: closing a camera whose stream has already ended
    // must not report the end a second time.
    EXPECT_EQ(pictures.ends(), 1u);
    EXPECT_EQ(pictures.count(), 1u);
}

// A camera that fails while it is being set up: gone or held by another program when it is
// opened, or a set-up request failing (format, rate, buffers, queueing, stream on) because the
// camera went or was taken after that many requests. What the capturer says failed; none where
// the camera still captures.
struct SetUpFault {
    std::string name;
    // Applied only after the capturer or module exists, so the fault strikes while starting and
    // not while listing cameras or choosing a format.
    std::function<void(FakeNode&)> apply;
    std::optional<std::string> failed;
};

std::vector<SetUpFault> set_up_faults() {
    // Builds the expected text from the step and the system's own wording for the error, so the
    // comparison does not depend on how the platform phrases it.
    const auto because = [](const char* what, int error) {
        return std::string(what) + ": " + std::strerror(error);
    };
    // Makes one kind of request fail wherever it comes in the sequence, unlike setupAnswered
    // below, which lets a number of requests through and then fails whatever comes next.
    const auto refuse = [](unsigned long request, int error) {
        return [request, error](FakeNode& node) { node.refused[request] = error; };
    };
    std::vector<SetUpFault> faults = {
        {"gone before it is opened", [](FakeNode& node) { node.openError = ENOENT; },
         because("cannot open it", ENOENT)},
        {"held by another program when opened", [](FakeNode& node) { node.openError = EBUSY; },
         because("cannot open it", EBUSY)},
        {"held by another program when the format is set", refuse(VIDIOC_S_FMT, EBUSY),
         because("cannot set the format", EBUSY)},
        {"held by another program when buffers are asked for", refuse(VIDIOC_REQBUFS, EBUSY),
         because("cannot get buffers", EBUSY)},
        {"a driver whose rate cannot be set", refuse(VIDIOC_S_PARM, ENOTTY), std::nullopt},
    };
    // The requests in order: format, rate, buffers, then each of the 4 buffers queried and
    // queued, then stream on.
    std::vector<const char*> steps = {"cannot set the format", "cannot set the frame rate",
                                      "cannot get buffers"};
    // The step list must match the capturer's requests one for one. A change to the number of
    // buffers or to the order of the requests has to be repeated here.
    for (int buffer = 0; buffer < 4; ++buffer) {
        steps.push_back("cannot query a buffer");
        steps.push_back("cannot queue a buffer");
    }
    steps.push_back("cannot start streaming");
    // The number of answered requests is also the index of the first one that fails. With 4
    // answered, the format, rate, buffers and first query have passed, so steps[4], queueing a
    // buffer, is the failure expected. A lost camera is an error even at the rate step, where a
    // driver without rate support is accepted.
    for (size_t answered = 0; answered < steps.size(); ++answered) {
        faults.push_back({"unplugged after " + std::to_string(answered) + " set-up requests",
                          [answered](FakeNode& node) { node.setupAnswered = answered; },
                          because(steps[answered], ENODEV)});
    }
    return faults;
}

// A fake node offering 64 × 48 YUYV at 1 to 30 fps.
void offer_yuyv(FakeNode& node) {
    node.formats = {{V4L2_PIX_FMT_YUYV, {{64, 48}}, std::nullopt, {{1, 30}}, std::nullopt}};
}

TEST(V4l2BackendTest, ACameraThatFailsWhileItIsSetUpSaysWhatFailedAndDeliversNothing) {
    // Counts pictures and ends apart, under the lock, since both can be reported from the capture
    // thread.
    struct Delegate : CameraCaptureDelegate, Waitable {
        void on_frame(const webrtc::I420BufferInterface&, webrtc::VideoRotation) override {
            update([&] { ++pictures; });
        }
        void on_end() override { update([&] { ++ends; }); }
        int ends_seen() const {
            std::lock_guard lock(mutex_);
            return ends;
        }
        int pictures = 0;
        int ends = 0;
    };
    const std::vector<uint8_t> picture(64 * 48 * 2, 128);  // YUYV
    for (const SetUpFault& fault : set_up_faults()) {
        FakeNode node;
        offer_yuyv(node);
        auto backend = backend_of({{"/dev/video0", &node}});
        Delegate delegate;
        // Made while the node still works, so every fault, even one in opening the device, has to
        // come back from start().
        auto capturer = backend.make_capturer("/dev/video0", delegate, FakePacingClock());
        fault.apply(node);
        EXPECT_EQ(capturer->start(format(64, 48, {{1, 30}}), 30), fault.failed) << fault.name;
        // A node that does not stream takes no picture.
        EXPECT_EQ(node.capture(picture), !fault.failed) << fault.name;
        // The picture travels through the capture thread, so it is waited for and not expected at
        // once.
        if (!fault.failed) {
            EXPECT_TRUE(delegate.wait([&] { return delegate.pictures > 0; })) << fault.name;
        }
        // Stopping must also be harmless after a start that failed partway.
        capturer->stop();
        // A failed start is told by its return value alone, and a normal stop is not an end
        // either; on_end is kept for a camera lost while capturing.
        EXPECT_EQ(delegate.ends_seen(), 0) << fault.name;
    }
}

TEST(CameraModuleTest, ACameraThatCannotBeSetUpFailsToOpenNamingItAndWhatFailed) {
    const std::vector<uint8_t> picture(64 * 48 * 2, 128);  // YUYV
    for (const SetUpFault& fault : set_up_faults()) {
        FakeNode node;
        offer_yuyv(node);
        auto backend = backend_of({{"/dev/video0", &node}});
        VideoSink sink;
        Pictures pictures;
        {
            CameraCapturerModule module(camera("/dev/video0", 64, 48, 30), &sink, backend);
            pictures.attach(module);
            // Listed and chosen while it still worked.
            fault.apply(node);
            if (fault.failed) {
                try {
                    module.open();
                    ADD_FAILURE() << fault.name << ": opened";
                } catch (const MediaDeviceError& e) {
                    // The module puts the camera's listed name and its path in front of the
                    // capturer's reason, so the message says both which camera failed and at which
                    // step.
                    EXPECT_EQ(e.what(), R"(Failed to start camera "Fake camera" (/dev/video0): )" +
                                            *fault.failed)
                        << fault.name;
                }
                EXPECT_FALSE(node.capture(picture)) << fault.name;
            } else {
                module.open();
                EXPECT_TRUE(node.capture(picture)) << fault.name;
                EXPECT_TRUE(pictures.wait_for(1)) << fault.name;
            }
        }
        // Looked at after the module is gone, so neither the failed opening nor the destruction
        // may have reported an end of stream.
        EXPECT_EQ(pictures.ends(), 0u) << fault.name;
    }
}

TEST(SyntheticCameraTest, ThePatternMoves) {
    auto first = webrtc::I420Buffer::Create(64, 48);
    auto second = webrtc::I420Buffer::Create(64, 48);
    SyntheticCameraBackend::draw(*first, 0);
    SyntheticCameraBackend::draw(*second, 1);
    // Eight bars of 8 columns, white first; the next frame has them 4 columns further left.
    EXPECT_EQ(first->DataY()[40 * first->StrideY() + 0], 235);
    EXPECT_EQ(first->DataY()[40 * first->StrideY() + 60], 16);
    // Column 4 of the second frame shows what stood at column 8 of the first, the start of the
    // second bar. Without the shift it would still be white, 235.
    EXPECT_EQ(second->DataY()[40 * second->StrideY() + 4], 210);
    int differing = 0;
    // Reads the rows as one run, which works because I420Buffer::Create without strides makes the
    // luma stride equal to the width. Moving bars of 8 columns by 4 changes about half of the
    // samples, so a quarter is a modest bound.
    for (int i = 0; i < 64 * 48; ++i) {
        differing += first->DataY()[i] != second->DataY()[i];
    }
    EXPECT_GT(differing, 64 * 48 / 4);
}

// Runs a test with SONORIX_SYNTHETIC_CAMERA set as given, and unset afterwards.
class SyntheticSetting {
public:
    // The environment belongs to the whole process, so the setting reaches any code that reads it
    // while this object lives. The last argument replaces a value that is already there.
    explicit SyntheticSetting(const char* value) { setenv("SONORIX_SYNTHETIC_CAMERA", value, 1); }
    ~SyntheticSetting() { unsetenv("SONORIX_SYNTHETIC_CAMERA"); }
};

TEST(SyntheticCameraTest, ASlowCameraStopsWithoutWaitingForItsNextPicture) {
    struct Counter : CameraCaptureDelegate {
        void on_frame(const webrtc::I420BufferInterface&, webrtc::VideoRotation) override {
            ++pictures;
        }
        // Atomic because the capturer's thread adds to it while the test thread reads it.
        std::atomic<int> pictures{0};
    } counter;
    testing::GatedClock gated;
    SyntheticCameraBackend backend;
    auto capturer = backend.make_capturer(SyntheticCameraBackend::kUniqueId, counter, gated);
    ASSERT_NE(capturer, nullptr);
    // At 1 fps the capturer sleeps for most of the time between pictures, which is the state in
    // which stop() is to be tried.
    ASSERT_EQ(capturer->start(*backend.active_format(SyntheticCameraBackend::kUniqueId), 1),
              std::nullopt);
    // Makes sure that the capturer has sent its first picture and is asleep before stop() is
    // called; otherwise the stop could come before the sleep and prove nothing.
    ASSERT_TRUE(gated.wait_for_sleeper());
    // The gate is never opened, so stop() can return only if it interrupts the sleep. The count of
    // 1 below shows that waking up this way does not send another picture.
    EXPECT_TRUE(gated.stops_without_a_permit([&] { capturer->stop(); }));
    EXPECT_EQ(counter.pictures, 1);
}

TEST(SyntheticCameraTest, ListedOnlyWhenTheSettingAsksForIt) {
    const auto has_synthetic = [] {
        for (const auto& info : MediaDevice::get_camera_devices()) {
            if (info.name == "Synthetic camera" && info.metadata == R"({"id":"synthetic"})") return true;
        }
        return false;
    };
    // Needs the variable to be unset when the test begins, which is why the helper removes it at
    // the end of its scope.
    EXPECT_FALSE(has_synthetic());
    {
        SyntheticSetting on("1");
        EXPECT_TRUE(has_synthetic());
    }
    // The value counts, not just the presence of the variable: 0 is the same as unset. It stays in
    // force to the end of the test, so creating the camera by its id must fail too.
    SyntheticSetting off("0");
    EXPECT_FALSE(has_synthetic());
    VideoSink sink;
    EXPECT_THROW(MediaDevice::create_camera_capture(camera("synthetic", 640, 480, 30), &sink),
                 MediaDeviceError);
}

TEST(SyntheticCameraTest, StreamsIntoAStreamManagerAtTheRequestedSizeAndRate) {
    SyntheticSetting on("1");
    auto update = wrtc::utils::SafeThread::Create();
    update->Start();
    FakePacingClock clock;
    testing::FakeConnection connection;
    auto manager = std::make_shared<StreamManager>(*update, clock);
    std::mutex previewsMutex;
    std::vector<wrtc::models::Frame> seen;
    // Keeps only previews of the captured camera. They are stored under a mutex because the
    // manager may call this from a thread other than the test's.
    manager->on_frames([&](StreamManager::Mode mode, StreamManager::Device device,
                           const std::vector<wrtc::models::Frame>& frames) {
        if (mode != StreamManager::Mode::CAPTURE || device != StreamManager::Device::CAMERA) return;
        std::lock_guard lock(previewsMutex);
        seen.insert(seen.end(), frames.begin(), frames.end());
    });
    manager->set_stream_sources(
        StreamManager::Mode::CAPTURE,
        MediaDescription(std::nullopt, std::nullopt, camera("synthetic", 480, 270, 15), std::nullopt));
    manager->add_track(StreamManager::Mode::CAPTURE, StreamManager::Device::CAMERA, &connection);
    testing::KitVideoSink videoSink(&clock);
    // The sink goes on the track made by add_track, and before start(), so that it sees the stream
    // from its first picture.
    connection.video_track(0)->AddOrUpdateSink(&videoSink, {});
    connection.mode = wrtc::ConnectionMode::Rtc;
    manager->optimize_sources(&connection);
    manager->start();
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    // The preview of a picture is handed out after the picture: once the 11th has reached the
    // track, the 10th preview has been handed out.
    while (videoSink.frames() < 11 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Closed before the count is asserted, since a failed ASSERT leaves the function and would
    // otherwise skip the close when the loop ran out of time.
    manager->close();
    ASSERT_GE(videoSink.frames(), 11);

    const auto pictures = videoSink.all();
    const auto times = videoSink.times();
    for (size_t n = 0; n < 10; ++n) {
        EXPECT_EQ(pictures[n].width(), 480);
        EXPECT_EQ(pictures[n].height(), 270);
        if (n > 0) {
            // One second divided by 15 is 66'666'666.67 ns, cut to whole nanoseconds. The sink is
            // given the fake clock, so the gaps can be compared exactly instead of within a
            // tolerance.
            EXPECT_EQ(times[n] - times[n - 1], std::chrono::nanoseconds(66'666'666)) << n;
        }
    }
    std::lock_guard lock(previewsMutex);
    ASSERT_GE(seen.size(), 10u);
    EXPECT_EQ(seen[0].ssrc, 0);
    EXPECT_EQ(seen[0].frameData.width, 480);
    EXPECT_EQ(seen[0].frameData.height, 270);
    // 480 × 270 luma bytes are 129'600 and each chroma plane adds 240 × 135 = 32'400, so a preview
    // holds 194'400 bytes.
    EXPECT_EQ(seen[0].data.size(), i420_frame_bytes(480, 270));
}

} // namespace
} // namespace sonorix::media::devices

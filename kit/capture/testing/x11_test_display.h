// For tests: an Xvfb server of their own, on a display number that no other test display of the
// machine holds (in whatever network namespace), and windows drawn on it with known colours. The
// server ends with the display object, and also when the thread that made it ends or the process
// dies (a crashed test leaves no server behind). When it cannot start, error() says why, with
// what Xvfb wrote.
//
//   X11TestDisplay display(1366, 768);          // starts Xvfb; stops it when destroyed
//   ASSERT_TRUE(display.ok()) << display.error();
//   setenv("DISPLAY", display.name().c_str(), 1);
//   X11TestWindow window(display.name(), 100, 50, 320, 240);
//   window.Fill(0, 0, 160, 120, 0xff0000);      // red
#ifndef KIT_CAPTURE_TESTING_X11_TEST_DISPLAY_H_
#define KIT_CAPTURE_TESTING_X11_TEST_DISPLAY_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace webrtc {

class X11TestDisplay {
public:
    // Without `shared_memory` the server offers no shared-memory extension. The screen is
    // `depth` bits deep, of the server's default visual for that depth (PseudoColor at 8).
    X11TestDisplay(int width, int height, bool shared_memory = true, int depth = 24);
    ~X11TestDisplay();
    X11TestDisplay(const X11TestDisplay&) = delete;
    X11TestDisplay& operator=(const X11TestDisplay&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& name() const { return name_; }
    // Ends the server now, as a crash of it would.
    void Stop();
    // Stops the server where it is (SIGSTOP): it answers nothing until it is thawed, as a
    // server that hangs would; its connections stay open.
    void Freeze();
    void Thaw();

private:
    // Starts the server on `number`, which this object holds, and waits for it to report.
    void Start(int number, int width, int height, bool shared_memory, int depth);

    int lock_ = -1;  // holds the display number until the object goes
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

// A mapped top-level window on its own connection, placed without a window manager. Of the
// screen's visual, or of one of the screen's depth and the X class `visual_class` (StaticGray 0
// to DirectColor 5) with a colormap of its own.
class X11TestWindow {
public:
    X11TestWindow(const std::string& display, int x, int y, int width, int height,
                  int visual_class = -1);
    ~X11TestWindow();
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    bool ok() const;
    uint64_t id() const;
    // Paints a rectangle of the window in 0xRRGGBB, or in the colour nearest to it that the
    // screen shows, and waits until the server has done it. Returns the colour painted, as the
    // colormap says it (always `rgb` on a screen of 24 bits).
    uint32_t Fill(int x, int y, int width, int height, uint32_t rgb);
    // Destroys the window now.
    void Destroy();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace webrtc

#endif  // KIT_CAPTURE_TESTING_X11_TEST_DISPLAY_H_

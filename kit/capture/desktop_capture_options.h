// How a desktop capturer is made. The four switches name capture paths of other platforms; they
// are kept so that callers can set them, and X11 capture ignores them.
#ifndef KIT_CAPTURE_DESKTOP_CAPTURE_OPTIONS_H_
#define KIT_CAPTURE_DESKTOP_CAPTURE_OPTIONS_H_

namespace webrtc {

class DesktopCaptureOptions {
public:
    static DesktopCaptureOptions CreateDefault();

    bool allow_iosurface() const { return allow_iosurface_; }
    void set_allow_iosurface(bool allow) { allow_iosurface_ = allow; }
    bool allow_sck_capturer() const { return allow_sck_capturer_; }
    void set_allow_sck_capturer(bool allow) { allow_sck_capturer_ = allow; }
    bool allow_sck_system_picker() const { return allow_sck_system_picker_; }
    void set_allow_sck_system_picker(bool allow) { allow_sck_system_picker_ = allow; }
    bool detect_updated_region() const { return detect_updated_region_; }
    void set_detect_updated_region(bool detect) { detect_updated_region_ = detect; }

private:
    bool allow_iosurface_ = false;
    bool allow_sck_capturer_ = false;
    bool allow_sck_system_picker_ = false;
    bool detect_updated_region_ = false;
};

}  // namespace webrtc

#endif  // KIT_CAPTURE_DESKTOP_CAPTURE_OPTIONS_H_

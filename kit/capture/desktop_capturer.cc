/*
 * Creates desktop capturers through the factory set for testing, if there is one, and otherwise
 * through X11.
 */
#include "kit/capture/desktop_capturer.h"

#include <mutex>
#include <utility>

#include "kit/capture/x11_desktop_capturer.h"

namespace webrtc {

namespace {

std::mutex& factory_mutex() {
    static std::mutex mutex;
    return mutex;
}

DesktopCapturerFactory& testing_factory() {
    // Never destroyed: captures may be made while the process exits.
    static auto* const factory = new DesktopCapturerFactory();
    return *factory;
}

}  // namespace

std::unique_ptr<DesktopCapturer> DesktopCapturer::CreateGenericCapturer(
    const DesktopCaptureOptions& options) {
    DesktopCapturerFactory factory;
    {
        // Copied under the lock but called after its release: the mutex is not recursive, so a
        // factory that creates another capturer or replaces itself would otherwise deadlock.
        std::lock_guard<std::mutex> lock(factory_mutex());
        factory = testing_factory();
    }
    if (factory) {
        return factory(options);
    }
    return X11DesktopCapturer::Create(options);
}

void SetDesktopCapturerFactoryForTesting(DesktopCapturerFactory factory) {
    std::lock_guard<std::mutex> lock(factory_mutex());
    // Passing an empty factory restores X11 capture.
    testing_factory() = std::move(factory);
}

}  // namespace webrtc

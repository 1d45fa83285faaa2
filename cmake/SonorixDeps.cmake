# The project's outside libraries, found once and exposed as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(absl REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url filesystem)

pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(AOM REQUIRED IMPORTED_TARGET aom)
pkg_check_modules(DAV1D REQUIRED IMPORTED_TARGET dav1d)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
# libyuv ships only a static library and headers, no pkg-config file.
find_library(LIBYUV_LIBRARY NAMES libyuv.a yuv REQUIRED)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
# Its MJPEG decoding needs libjpeg.
find_package(JPEG REQUIRED)
add_library(libyuv::libyuv STATIC IMPORTED)
set_target_properties(libyuv::libyuv PROPERTIES IMPORTED_LOCATION ${LIBYUV_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES JPEG::JPEG)
# The platform's devices: ALSA for audio, X11 (with the shared-memory extension) for the screen.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext)
# orvo-proxy's name lookups, driven by its own event loop.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)

# Python with the cryptography package, for tests whose known answers are computed independently.
find_program(SONORIX_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

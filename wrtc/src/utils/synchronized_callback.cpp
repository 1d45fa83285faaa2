#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/base/logging.h"

namespace wrtc::utils::callback_internal {

// Kept out of the header so that these lines carry this library file's name.
void log_exception(const std::exception& e) {
    RTC_LOG(LS_ERROR) << "synchronized_callback threw an exception: " << e.what();
}

void log_unknown_exception() {
    RTC_LOG(LS_ERROR) << "synchronized_callback threw an unknown exception";
}

}  // namespace wrtc::utils::callback_internal

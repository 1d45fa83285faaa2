#include "callback_bridge.hpp"

#include "kit/base/logging.h"

namespace sonorix::support {

void report_dropped_events(const std::string& event, uint64_t count) {
    RTC_LOG(LS_WARNING) << event << ": " << count
                        << " events dropped while the script thread was busy";
}

}  // namespace sonorix::support

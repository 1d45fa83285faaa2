/*
 * Writes a queue's drop count to the log as a single warning line.
 */
#include "callback_bridge.hpp"

#include "kit/base/logging.h"

namespace sonorix::support {

void report_dropped_events(const std::string& event, DropReport dropped) {
    // A count of 3 with `more` set reads "3 more events dropped".
    RTC_LOG(LS_WARNING) << event << ": " << dropped.count << (dropped.more ? " more" : "")
                        << " events dropped while the script thread was busy";
}

}  // namespace sonorix::support

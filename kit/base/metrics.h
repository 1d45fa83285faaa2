// A process-wide registry of histogram samples, so that code can report events once and tests
// can check that it did.
//
//   RTC_HISTOGRAM_ENUMERATION("WebRTC.Video.Event", kStarted, kBoundary);
//   metrics::NumEvents("WebRTC.Video.Event", kStarted)   // in a test
#ifndef KIT_BASE_METRICS_H_
#define KIT_BASE_METRICS_H_

#include <map>
#include <string_view>

namespace webrtc {
namespace metrics {

// Records `sample` in the enumeration histogram `name`; samples at or above `boundary` (the
// number of enumeration values) are counted in the overflow bucket `boundary`, negative ones in
// bucket 0.
void RecordEnumeration(std::string_view name, int sample, int boundary);

// How often `sample` was recorded in `name`.
int NumEvents(std::string_view name, int sample);
// All samples recorded in `name`.
int NumSamples(std::string_view name);
std::map<int, int> Samples(std::string_view name);
// Forgets every sample.
void Reset();

}  // namespace metrics
}  // namespace webrtc

#define RTC_HISTOGRAM_ENUMERATION(name, sample, boundary) \
    ::webrtc::metrics::RecordEnumeration(name, static_cast<int>(sample), static_cast<int>(boundary))

#endif  // KIT_BASE_METRICS_H_

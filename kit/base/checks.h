// Checks for conditions that only a programming error can break. A failed check prints the
// place and the condition to stderr and aborts: continuing would corrupt state or deadlock.
//
//   RTC_CHECK(ptr != nullptr) << "while doing " << what;
//   RTC_DCHECK(IsCurrent());      // debug builds only
//   RTC_FATAL() << "unreachable";
#ifndef KIT_BASE_CHECKS_H_
#define KIT_BASE_CHECKS_H_

#include <sstream>

namespace webrtc {
namespace checks_internal {

// Collects the streamed text of a failed check; its destructor reports and aborts.
class FatalMessage {
public:
    FatalMessage(const char* file, int line, const char* condition);
    [[noreturn]] ~FatalMessage();
    FatalMessage(const FatalMessage&) = delete;
    FatalMessage& operator=(const FatalMessage&) = delete;
    std::ostream& stream() { return stream_; }

private:
    std::ostringstream stream_;
};

// Makes `cond ? (void)0 : Voidify() & stream` well-formed.
struct Voidify {
    void operator&(std::ostream&) {}
};

}  // namespace checks_internal
}  // namespace webrtc

#define RTC_CHECK(condition)                                \
    (condition) ? (void)0                                   \
                : ::webrtc::checks_internal::Voidify() &    \
                      ::webrtc::checks_internal::FatalMessage(__FILE__, __LINE__, #condition).stream()

#define RTC_FATAL() ::webrtc::checks_internal::FatalMessage(__FILE__, __LINE__, nullptr).stream()

#ifdef NDEBUG
#define RTC_DCHECK(condition) \
    while (false) RTC_CHECK(condition)
#else
#define RTC_DCHECK(condition) RTC_CHECK(condition)
#endif

#endif  // KIT_BASE_CHECKS_H_

// Error values of the kit: an RTCError is OK or carries a type and a message; RTCErrorOr<T>
// holds either a value or a (non-OK) error.
//
//   RTCError error(RTCErrorType::INVALID_PARAMETER, "bad port");
//   ToString(error.type())   // "INVALID_PARAMETER"
#ifndef KIT_BASE_RTC_ERROR_H_
#define KIT_BASE_RTC_ERROR_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "kit/base/checks.h"

namespace webrtc {

enum class RTCErrorType {
    NONE,
    UNSUPPORTED_OPERATION,
    UNSUPPORTED_PARAMETER,
    INVALID_PARAMETER,
    INVALID_RANGE,
    SYNTAX_ERROR,
    INVALID_STATE,
    INVALID_MODIFICATION,
    NETWORK_ERROR,
    RESOURCE_EXHAUSTED,
    INTERNAL_ERROR,
    OPERATION_ERROR_WITH_DATA,
};

// The type's name as written above, e.g. "SYNTAX_ERROR".
std::string_view ToString(RTCErrorType type);

class RTCError {
public:
    static RTCError OK() { return RTCError(); }

    RTCError() = default;
    explicit RTCError(RTCErrorType type) : type_(type) {}
    RTCError(RTCErrorType type, std::string message) : type_(type), message_(std::move(message)) {}

    RTCErrorType type() const { return type_; }
    void set_type(RTCErrorType type) { type_ = type; }
    const char* message() const { return message_.c_str(); }
    void set_message(std::string message) { message_ = std::move(message); }
    bool ok() const { return type_ == RTCErrorType::NONE; }

private:
    RTCErrorType type_ = RTCErrorType::NONE;
    std::string message_;
};

inline std::ostream& operator<<(std::ostream& os, const RTCError& error) {
    os << ToString(error.type());
    if (error.message()[0] != '\0') os << ": " << error.message();
    return os;
}

template <typename T>
class RTCErrorOr {
public:
    // An RTCErrorOr made from an error must not be OK: that would hold neither.
    RTCErrorOr(RTCError error) : error_(std::move(error)) {  // NOLINT: implicit by design
        RTC_CHECK(!error_.ok()) << "RTCErrorOr needs a value or a failed error";
    }
    RTCErrorOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design

    bool ok() const { return error_.ok(); }
    const RTCError& error() const { return error_; }
    RTCError MoveError() { return std::move(error_); }

    const T& value() const {
        RTC_CHECK(ok()) << "value() of a failed RTCErrorOr";
        return *value_;
    }
    T& value() {
        RTC_CHECK(ok()) << "value() of a failed RTCErrorOr";
        return *value_;
    }
    T MoveValue() {
        RTC_CHECK(ok()) << "MoveValue() of a failed RTCErrorOr";
        return std::move(*value_);
    }

private:
    RTCError error_;
    std::optional<T> value_;
};

}  // namespace webrtc

#endif  // KIT_BASE_RTC_ERROR_H_

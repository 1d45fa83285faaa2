// The root of every error the library throws, the connection layer's own error classes, and the
// converters from the kit's error records. Whoever catches one reads what() and nothing else.
#pragma once

#include <exception>
#include <string>

#include "kit/base/rtc_error.h"
#include "kit/base/sdp_parse_error.h"

namespace wrtc {

class BaseRTCException : public std::exception {
public:
    explicit BaseRTCException(std::string message);
    ~BaseRTCException() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

class RTCException : public BaseRTCException {
public:
    explicit RTCException(std::string message);
    ~RTCException() override;
};

class SdpParseException : public RTCException {
public:
    ~SdpParseException() override;

private:
    friend SdpParseException wrap_sdp_parse_error(const webrtc::SdpParseError& error);
    explicit SdpParseException(std::string message);
};

// Thrown by the group-call answer parser.
class TransportParseException : public RTCException {
public:
    explicit TransportParseException(std::string message);
    ~TransportParseException() override;
};

// "[" + the kit's name of the error type + "] " + the error's message.
RTCException wrap_rtc_error(const webrtc::RTCError& error);

// "Line: " + line + ".  " + description, or the description alone when the line is empty.
SdpParseException wrap_sdp_parse_error(const webrtc::SdpParseError& error);

}  // namespace wrtc

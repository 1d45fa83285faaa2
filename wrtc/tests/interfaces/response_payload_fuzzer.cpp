// The media server's answer is outside input: any text must give a result or one of the
// documented errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <wrtc/interfaces/response_payload.hpp>
#include <wrtc/utils/exceptions.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        wrtc::interfaces::ResponsePayload answer(std::string(reinterpret_cast<const char*>(data), size));
        // No list longer than a call can use is ever read.
        const auto& media = answer.media;
        if (answer.candidates.size() > 64 || media.audioPayloadTypes.size() > 128 ||
            media.videoPayloadTypes.size() > 128 || media.audioRtpExtensions.size() > 255 ||
            media.videoRtpExtensions.size() > 255) {
            __builtin_trap();
        }
    } catch (const wrtc::TransportParseException&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}

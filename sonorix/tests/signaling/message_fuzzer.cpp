// Feeds arbitrary bytes to the signaling message readers. A reader either throws one of the
// expected errors or gives a message whose written form reads back to the same written form.
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <wrtc/utils/json.hpp>

#include "exceptions/exceptions.hpp"
#include "signaling/messages/candidates_message.hpp"
#include "signaling/messages/initial_setup_message.hpp"
#include "signaling/messages/media_state_message.hpp"
#include "signaling/messages/negotiate_channels_message.hpp"

namespace {

using namespace sonorix::signaling::messages;

template <typename Read>
void read_and_rewrite(bytes::const_span input, Read read) {
    try {
        const auto message = read(input);
        const bytes::binary written = message->serialize();
        if (read(written)->serialize() != written) std::abort();
    } catch (const sonorix::InvalidParams&) {
    } catch (const wrtc::utils::json::exception&) {
    } catch (const boost::system::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bytes::const_span input(data, size);
    try {
        const Message::Type type = Message::type(input);
        if (static_cast<int>(type) < 0 || static_cast<int>(type) > 4) std::abort();
    } catch (const sonorix::InvalidParams&) {
    } catch (const wrtc::utils::json::exception&) {
    } catch (const boost::system::system_error&) {
    }
    read_and_rewrite(input, CandidatesMessage::deserialize);
    read_and_rewrite(input, InitialSetupMessage::deserialize);
    read_and_rewrite(input, MediaStateMessage::deserialize);
    read_and_rewrite(input, NegotiateChannelsMessage::deserialize);
    return 0;
}

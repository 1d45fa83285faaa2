/*
 * Looks up a device's media type in a table indexed by the device's number, so the table has to
 * follow the enumeration's order.
 */
#include "media/stream_types.hpp"

#include <array>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"

namespace sonorix::media {

StreamTypes::Type StreamTypes::get_stream_type(Device device) {
    static constexpr std::array<Type, 4> kTypes = {Type::AUDIO, Type::AUDIO, Type::VIDEO,
                                                   Type::VIDEO};
    const auto index = static_cast<int32_t>(device);
    // A cast can give the enumeration a value such as -1 or 4, which would index outside the
    // table.
    if (index < 0 || index >= static_cast<int32_t>(kTypes.size())) {
        RTC_LOG(LS_ERROR) << "Invalid device kind";
        throw InvalidParams("Invalid device kind");
    }
    return kTypes[static_cast<size_t>(index)];
}

} // namespace sonorix::media

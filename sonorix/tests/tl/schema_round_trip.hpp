// Checks shared by the schema tests: a record written boxed reads back equal, consuming exactly
// its bytes; every shorter prefix and one trailing byte are refused.
#pragma once

#include <gtest/gtest.h>

#include "tl/tl_reader.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::testing {

// Boxed means that the record's 4-byte type id comes first; store() writes the same record without
// it.
template <class T>
tl::Bytes boxed_bytes(const T& value) {
    tl::TlWriter writer;
    value.store_boxed(writer);
    return writer.result();
}

template <class T>
void expect_round_trip(const T& value) {
    const tl::Bytes bytes = boxed_bytes(value);
    {
        tl::TlReader reader(bytes);
        const T back = T::fetch_boxed(reader);
        EXPECT_TRUE(reader.finish());
        EXPECT_TRUE(back == value);
        EXPECT_EQ(boxed_bytes(back), bytes);
    }
    // Stops before the full size, since the complete record is the one length that must be
    // accepted.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        tl::TlReader reader(bytes.data(), size);
        T::fetch_boxed(reader);
        EXPECT_FALSE(reader.finish()) << "prefix of " << size << " bytes accepted";
    }
    tl::Bytes longer = bytes;
    longer.push_back(0);
    tl::TlReader reader(longer);
    T::fetch_boxed(reader);
    // The extra byte is not a read error; it shows up only as unread input in finish().
    EXPECT_TRUE(reader.ok());
    EXPECT_FALSE(reader.finish());

    // Types without a bare fetch skip this part.
    if constexpr (requires(tl::TlReader & r) { T::fetch(r); }) {
        tl::TlWriter writer;
        value.store(writer);
        const tl::Bytes bare = writer.result();
        // Stops here on a mismatch, because std::equal below walks bytes for as long as bare lasts
        // and could run past its end.
        ASSERT_EQ(bare.size() + 4, bytes.size());
        EXPECT_TRUE(std::equal(bare.begin(), bare.end(), bytes.begin() + 4));
        tl::TlReader bare_reader(bare);
        EXPECT_TRUE(T::fetch(bare_reader) == value);
        EXPECT_TRUE(bare_reader.finish());
    }
}

}  // namespace sonorix::testing

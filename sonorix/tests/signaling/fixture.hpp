// The signaling tests' known-answer fixtures, read from their own fixtures folder.
#pragma once

#include <string>

#include "../support/fixture_file.hpp"

namespace sonorix::signaling::testing {

using Section = sonorix::testing::FixtureSection;

class Fixture : public sonorix::testing::FixtureFile {
public:
    explicit Fixture(const std::string& file_name)
        : FixtureFile(SONORIX_SIGNALING_FIXTURES, file_name) {}
};

}  // namespace sonorix::signaling::testing

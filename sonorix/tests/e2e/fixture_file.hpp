// The end-to-end tests' known-answer fixtures, read from their own fixtures folder.
#pragma once

#include <string>

#include "../support/fixture_file.hpp"

namespace sonorix::testing {

class E2EFixtureFile : public FixtureFile {
public:
    explicit E2EFixtureFile(const std::string& file_name)
        : FixtureFile(SONORIX_E2E_FIXTURES, file_name) {}
};

}  // namespace sonorix::testing

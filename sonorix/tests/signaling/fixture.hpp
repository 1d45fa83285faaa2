// Reads the known-answer fixtures that the Python generators beside them write: sections opened
// by "[name]", each holding "key value" lines (hex bytes or a decimal number).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tl/hex_util.hpp"

namespace sonorix::signaling::testing {

struct Section {
    std::string name;
    std::map<std::string, std::string> fields;

    std::vector<uint8_t> bytes(const std::string& key) const {
        return sonorix::testing::from_hex(at(key));
    }
    long long number(const std::string& key) const { return std::stoll(at(key)); }
    const std::string& at(const std::string& key) const {
        const auto found = fields.find(key);
        if (found == fields.end()) throw std::out_of_range(name + ": no field " + key);
        return found->second;
    }
};

class Fixture {
public:
    explicit Fixture(const std::string& file_name) {
        const std::string path = std::string(SONORIX_SIGNALING_FIXTURES) + "/" + file_name;
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot open fixture " + path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                sections.push_back({line.substr(1, line.size() - 2), {}});
                continue;
            }
            if (sections.empty()) throw std::runtime_error("field outside a section in " + path);
            const auto space = line.find(' ');
            sections.back().fields[line.substr(0, space)] =
                space == std::string::npos ? "" : line.substr(space + 1);
        }
    }

    const Section& section(const std::string& name) const {
        for (const auto& s : sections) {
            if (s.name == name) return s;
        }
        throw std::out_of_range("no fixture section " + name);
    }

    std::vector<const Section*> with_prefix(const std::string& prefix) const {
        std::vector<const Section*> out;
        for (const auto& s : sections) {
            if (s.name.starts_with(prefix)) out.push_back(&s);
        }
        return out;
    }

private:
    std::vector<Section> sections;
};

}  // namespace sonorix::signaling::testing

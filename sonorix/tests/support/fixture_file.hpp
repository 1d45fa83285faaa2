// Reads the known-answer fixtures that the tests' Python generators write: sections opened by
// "[name]", each holding "key value" lines (hex bytes or a decimal number).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tl/hex_util.hpp"

namespace sonorix::testing {

// One "[name]" block. Values stay as text until a caller asks for bytes or a number, so a
// malformed value throws on access and not while the file loads.
struct FixtureSection {
    std::string name;
    std::map<std::string, std::string> fields;

    bool has(const std::string& key) const { return fields.contains(key); }
    std::vector<std::uint8_t> bytes(const std::string& key) const { return from_hex(at(key)); }
    long long number(const std::string& key) const { return std::stoll(at(key)); }
    // Throws with the section and key in the message, so a missing field is told apart from one
    // that is present but empty.
    const std::string& at(const std::string& key) const {
        const auto found = fields.find(key);
        if (found == fields.end()) throw std::out_of_range(name + ": no field " + key);
        return found->second;
    }
};

class FixtureFile {
public:
    FixtureFile(const std::string& folder, const std::string& file_name) {
        const std::string path = folder + "/" + file_name;
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot open fixture " + path);
        std::string line;
        while (std::getline(in, line)) {
            // Blank lines and lines starting with '#' are skipped.
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                // Drops the first and last characters, so "[name]" becomes "name".
                sections_.push_back({line.substr(1, line.size() - 2), {}});
                continue;
            }
            // Without an open section, back() on the empty vector below would be undefined.
            if (sections_.empty()) throw std::runtime_error("field outside a section in " + path);
            const auto space = line.find(' ');
            // Splits at the first space, so the value may itself contain spaces: "key 01 02"
            // stores "01 02" under "key". A line with no space becomes a key with an empty value,
            // and a repeated key keeps its last value.
            sections_.back().fields[line.substr(0, space)] =
                space == std::string::npos ? "" : line.substr(space + 1);
        }
    }

    const std::vector<FixtureSection>& sections() const { return sections_; }
    // Returns the first match in file order when a name occurs twice.
    const FixtureSection& section(const std::string& name) const {
        for (const auto& s : sections_) {
            if (s.name == name) return s;
        }
        throw std::out_of_range("no fixture section " + name);
    }
    // The pointers refer to elements of sections_, so they must not outlive this object. File
    // order is kept, and no match gives an empty vector.
    std::vector<const FixtureSection*> with_prefix(const std::string& prefix) const {
        std::vector<const FixtureSection*> out;
        for (const auto& s : sections_) {
            if (s.name.starts_with(prefix)) out.push_back(&s);
        }
        return out;
    }

private:
    std::vector<FixtureSection> sections_;
};

}  // namespace sonorix::testing

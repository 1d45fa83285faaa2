/*
 * Parses a trial string into a map once, at construction, and answers lookups from it.
 */
#include "kit/base/field_trials.h"

#include <optional>

#include "kit/base/logging.h"

namespace webrtc {
namespace {

using TrialMap = std::map<std::string, std::string, std::less<>>;

// For "A/B/C/D/" the first round finds slashes at 1 and 3, stores A = B and resumes at 4. Empty
// text gives an empty map, which is valid, while "A/B" fails for want of the closing slash.
std::optional<TrialMap> Parse(std::string_view text) {
    TrialMap trials;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t name_end = text.find('/', pos);
        if (name_end == std::string_view::npos || name_end == pos) return std::nullopt;
        const size_t group_end = text.find('/', name_end + 1);
        if (group_end == std::string_view::npos || group_end == name_end + 1) return std::nullopt;
        std::string name(text.substr(pos, name_end - pos));
        std::string group(text.substr(name_end + 1, group_end - name_end - 1));
        // The group is copied, not moved, because the next line still compares it: a repeated
        // identical pair passes, a conflicting one rejects the whole text.
        auto [it, inserted] = trials.emplace(std::move(name), group);
        if (!inserted && it->second != group) return std::nullopt;
        pos = group_end + 1;
    }
    return trials;
}

}  // namespace

FieldTrials::FieldTrials(std::string_view text) {
    if (auto parsed = Parse(text)) {
        trials_ = std::move(*parsed);
    } else {
        RTC_LOG(LS_WARNING) << "Ignoring malformed field trials: " << text;
    }
}

std::unique_ptr<FieldTrials> FieldTrials::Create(std::string_view text) {
    if (!Parse(text)) return nullptr;
    return std::make_unique<FieldTrials>(text);
}

std::string FieldTrials::Lookup(std::string_view key) const {
    auto it = trials_.find(key);
    return it == trials_.end() ? std::string() : it->second;
}

}  // namespace webrtc

// Field trials: named switches given as one string of "Name/Group/" pairs, e.g.
// "WebRTC-DataChannel-Dcsctp/Enabled/WebRTC-IceFieldTrials/skip_relay_to_non_relay_connections:true/".
//
//   FieldTrials trials(text);
//   trials.IsEnabled("WebRTC-DataChannel-Dcsctp")      // group starts with "Enabled"
//   trials.Lookup("WebRTC-IceFieldTrials")            // "skip_relay_to_non_relay_connections:true"
#ifndef KIT_BASE_FIELD_TRIALS_H_
#define KIT_BASE_FIELD_TRIALS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace webrtc {

class FieldTrialsView {
public:
    virtual ~FieldTrialsView() = default;
    // The group of trial `key`, or "" when the trial is not set.
    virtual std::string Lookup(std::string_view key) const = 0;
    bool IsEnabled(std::string_view key) const { return Lookup(key).starts_with("Enabled"); }
    bool IsDisabled(std::string_view key) const { return Lookup(key).starts_with("Disabled"); }
};

class FieldTrials : public FieldTrialsView {
public:
    // A malformed string (a name or group that is empty or without its closing '/', or one
    // name given two different groups) sets no trial at all and is logged.
    explicit FieldTrials(std::string_view text);
    // Nullptr for a malformed string.
    static std::unique_ptr<FieldTrials> Create(std::string_view text);

    std::string Lookup(std::string_view key) const override;

private:
    std::map<std::string, std::string, std::less<>> trials_;
};

}  // namespace webrtc

#endif  // KIT_BASE_FIELD_TRIALS_H_

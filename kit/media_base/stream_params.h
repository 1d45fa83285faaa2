// One media stream of a media section: its SSRCs, how they relate (simulcast layers, a stream
// and its retransmission stream), its RTCP CNAME and the media streams it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webrtc {

inline constexpr char kSimSsrcGroupSemantics[] = "SIM";
inline constexpr char kFidSsrcGroupSemantics[] = "FID";

struct SsrcGroup {
    SsrcGroup(std::string semantics, std::vector<uint32_t> ssrcs)
        : semantics(std::move(semantics)), ssrcs(std::move(ssrcs)) {}
    bool has_semantics(const std::string& name) const { return semantics == name; }
    bool operator==(const SsrcGroup&) const = default;

    std::string semantics;
    std::vector<uint32_t> ssrcs;
};

// The retransmission SSRC that an FID group pairs with `ssrc`, if any group does.
std::optional<uint32_t> FidPartner(uint32_t ssrc, const std::vector<SsrcGroup>& groups);

struct StreamParams {
    bool operator==(const StreamParams&) const = default;

    uint32_t first_ssrc() const { return ssrcs.empty() ? 0 : ssrcs.front(); }
    bool has_ssrcs() const { return !ssrcs.empty(); }
    bool has_ssrc(uint32_t ssrc) const;
    void add_ssrc(uint32_t ssrc) { ssrcs.push_back(ssrc); }
    const std::vector<std::string>& stream_ids() const { return stream_ids_; }
    void set_stream_ids(std::vector<std::string> ids) { stream_ids_ = std::move(ids); }

    // The sender id (the track id).
    std::string id;
    std::vector<uint32_t> ssrcs;
    std::vector<SsrcGroup> ssrc_groups;
    std::string cname;

private:
    std::vector<std::string> stream_ids_;
};

}  // namespace webrtc

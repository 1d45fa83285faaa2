// A candidate as carried in signaling: media id, m-line index and the candidate, with the
// "candidate:" line text peers parse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/p2p/candidate.h"
#include "kit/base/sdp_parse_error.h"

namespace webrtc {

class IceCandidate {
 public:
  IceCandidate(std::string_view sdp_mid, int sdp_mline_index, const Candidate& candidate);

  // Parses `sdp` ("candidate:..." with or without "a="); null with `error` filled on bad text.
  static std::unique_ptr<IceCandidate> Create(std::string_view sdp_mid, int sdp_mline_index,
                                              std::string_view sdp, SdpParseError* error);

  const std::string& sdp_mid() const { return sdp_mid_; }
  int sdp_mline_index() const { return sdp_mline_index_; }
  const Candidate& candidate() const { return candidate_; }
  // The "candidate:..." line (no "a=" prefix, no line end).
  std::string ToString() const;
  bool ToString(std::string* out) const;

 private:
  std::string sdp_mid_;
  int sdp_mline_index_;
  Candidate candidate_;
};

std::unique_ptr<IceCandidate> CreateIceCandidate(std::string_view sdp_mid, int sdp_mline_index,
                                                 std::string_view sdp, SdpParseError* error);

// The candidate line of `candidate`. A host name address is written as the name even when a
// resolved IP is set.
std::string SerializeCandidate(const Candidate& candidate);
// Parses a candidate line into `candidate`; false with `error` filled on bad text.
bool ParseCandidate(std::string_view line, Candidate* candidate, SdpParseError* error);

}  // namespace webrtc

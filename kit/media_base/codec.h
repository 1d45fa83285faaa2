// An RTP payload format as negotiated: payload type, name, clock rate, channels, format
// parameters and RTCP feedback.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/media_base/media_constants.h"
#include "kit/video/sdp_video_format.h"

namespace webrtc {

// One "a=rtcp-fb" entry: a feedback type with an optional parameter ("nack" + "pli").
class FeedbackParam {
public:
    FeedbackParam() = default;
    explicit FeedbackParam(std::string_view id, std::string_view param = {})
        : id_(id), param_(param) {}

    const std::string& id() const { return id_; }
    const std::string& param() const { return param_; }
    bool operator==(const FeedbackParam&) const = default;

private:
    std::string id_;
    std::string param_;
};

// The feedback entries of one codec, in the order they were added, without repeats.
class FeedbackParams {
public:
    // Adds `param` unless it is already there.
    void Add(const FeedbackParam& param);
    bool Has(const FeedbackParam& param) const;
    const std::vector<FeedbackParam>& params() const { return params_; }
    bool operator==(const FeedbackParams&) const = default;

private:
    std::vector<FeedbackParam> params_;
};

struct Codec {
    enum class Type { kAudio, kVideo };

    Type type = Type::kAudio;
    int id = 0;
    std::string name;
    int clockrate = 0;
    size_t channels = 0;
    // Ordered by name, which is the order the parameters are written in.
    std::map<std::string, std::string> params;
    FeedbackParams feedback_params;

    void SetParam(const std::string& key, const std::string& value) { params[key] = value; }
    void SetParam(const std::string& key, int value) { params[key] = std::to_string(value); }
    // False when the parameter is absent (or, for the number form, not a decimal integer).
    bool GetParam(const std::string& key, std::string* value) const;
    bool GetParam(const std::string& key, int* value) const;

    void AddFeedbackParam(const FeedbackParam& param) { feedback_params.Add(param); }
    bool HasFeedbackParam(const FeedbackParam& param) const { return feedback_params.Has(param); }

    // Whether both name the same payload format, whatever their payload types: the same kind,
    // name (ignoring case) and clock rate; for audio the same channel count (absent counts as
    // one); for video the same codec as SdpVideoFormat::IsSameCodec sees it. Two
    // retransmission codecs match here; whether they repair the same codec is the caller's
    // question.
    bool Matches(const Codec& other) const;
    bool IsRtx() const;

    bool operator==(const Codec&) const = default;
};

Codec CreateAudioCodec(int id, std::string_view name, int clockrate, size_t channels);
// A video codec at the 90 kHz RTP video clock.
Codec CreateVideoCodec(int id, std::string_view name);
// A video codec of the format's name and parameters, with payload type 0 until one is given.
Codec CreateVideoCodec(const SdpVideoFormat& format);
// The retransmission codec ("rtx") of `associated_payload_type`, sent as `rtx_payload_type`.
Codec CreateVideoRtxCodec(int rtx_payload_type, int associated_payload_type);

}  // namespace webrtc

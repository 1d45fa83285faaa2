// A group call of the service: its main connection joins the media server with the join payload
// this side writes, applies the server's answer and then either runs a live transport or plays
// the call as a broadcast from parts the script downloads. A second connection carries screen
// sharing. On each connection's data channel the call tells the server which incoming videos it
// wants.
//
//   auto call = std::make_shared<GroupCall>(updateThread);   // always shared
//   std::string payload = call->init();                      // to the service
//   call->connect(answer, false);                            // the service's answer
//   std::string screen = call->init_presentation();          // once connected in RTC mode
//   call->connect(screenAnswer, true);
//   call->stop();
//
// Operations come from the script's worker threads, several at once: the presentation connection
// is reached only under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/interfaces/group_connection.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/models/segment_part_request.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "instances/call_interface.hpp"

namespace sonorix::instances {

class GroupCall : public CallInterface {
public:
    using CallInterface::CallInterface;
    ~GroupCall() override;

    // The main connection's join payload. Throws ConnectionError "Connection already made" when
    // called again.
    std::string init();
    // The screen-sharing connection's join payload. Throws RTCConnectionNeeded "Presentation
    // connection requires RTC connection" unless the main connection runs in RTC mode, and
    // ConnectionError "Screen sharing already initialized" while one exists.
    virtual std::string init_presentation();
    // Applies the server's answer to the main or the screen-sharing connection. Refusals (see
    // the .cpp's table) leave the call as it was; a malformed answer throws the parser's error.
    virtual void connect(const std::string& params, bool isPresentation);
    void stop() override;
    // `force`: without a screen-sharing connection, throw ConnectionError "Presentation not
    // initialized" instead of doing nothing.
    void stop_presentation(bool force);
    // CAPTURE in RTMP mode throws RTMPStreamingUnsupported.
    void set_stream_sources(Mode mode, const media::MediaDescription& description) const override;
    // In RTMP mode throws RTMPStreamingUnsupported, as capture descriptions are refused there.
    void send_external_frame(Device device, const bytes::binary& data,
                             wrtc::models::FrameData frameData) const override;
    Type type() const override { return Type::GROUP; }

    // The main SSRC of the added video, 0 when the endpoint was known. Outside a broadcast,
    // throws InvalidParams, keeping nothing, when the receiver video constraints naming it and
    // every video kept would be larger than the data channel's largest message.
    uint32_t add_incoming_video(int64_t userId, const std::string& endpoint,
                                const std::vector<wrtc::models::SsrcGroup>& ssrcGroups);
    bool remove_incoming_video(const std::string& endpoint);
    void send_broadcast_part(int64_t segmentId, int32_t partId,
                             wrtc::models::MediaSegment::Part::Status status, bool qualityUpdate,
                             const std::optional<bytes::binary>& data);
    void send_broadcast_timestamp(int64_t timestamp);
    // Each function returns whether the request was taken (an answer may come); a request not
    // taken is asked again by the stream.
    void on_request_broadcast_part(
        const std::function<bool(wrtc::models::SegmentPartRequest)>& callback);
    void on_request_broadcast_timestamp(const std::function<bool()>& callback);
    void on_upgrade(const std::function<void(media::MediaState)>& callback);

    // The receiver video constraints for a connection's known video endpoints, as sent on its
    // data channel.
    static std::string remote_video_constraints(const std::vector<std::string>& endpoints);
    static void update_remote_video_constraints(
        const std::shared_ptr<wrtc::interfaces::NetworkInterface>& connection);

protected:
    // Makes and opens a group connection for this kind of call.
    std::shared_ptr<wrtc::interfaces::GroupConnection> make_connection(bool isPresentation) const;
    std::shared_ptr<wrtc::interfaces::GroupConnection> presentation() const;

private:
    wrtc::utils::synchronized_callback<bool()> broadcastTimestampCallback;
    wrtc::utils::synchronized_callback<bool(wrtc::models::SegmentPartRequest)>
        broadcastPartCallback;

    // Serializes connect's check of the connection mode with the change it makes.
    std::mutex connectMutex;
    // Held by a capture description from its check of the mode until it is applied, and by an
    // RTMP answer from its check of the capture until the mode is set (after connectMutex), so
    // that of the two given together exactly one is refused.
    mutable std::mutex captureMutex;
    // Serializes add_incoming_video's check of the constraints' size with the video it adds.
    std::mutex videoMutex;
    // Serializes what reads and replaces the screen-sharing connection.
    mutable std::mutex presentationMutex;
    std::shared_ptr<wrtc::interfaces::GroupConnection> presentationConnection;
};

}  // namespace sonorix::instances

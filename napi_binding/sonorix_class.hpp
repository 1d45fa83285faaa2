// The script class Sonorix: one script object per core object, 32 asynchronous methods, 4 static
// methods and 12 event setters, each mapped to one operation of the core. The class is written
// over the core's interface (the operations and setters of sonorix::Sonorix) as a template, so the
// module instantiates it with the core.
//
//   const s = new Sonorix();
//   s.onConnectionChange((chatId, info) => ...);
//   const payload = await s.createCall(-100123n);
//
// Each asynchronous method reads its arguments first (a wrong one throws synchronously and no
// promise is made), then runs the operation on the host's pool with owned copies of them and a
// shared reference to the core (async_runner.hpp). Static methods and setters run on the script
// thread; a core exception there becomes a synchronous script Error with its message.
#pragma once

#include <napi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "async_runner.hpp"
#include "callback_bridge.hpp"
#include "handler_store.hpp"
#include "js_convert.hpp"
#include "js_reader.hpp"
#include "script_exception.hpp"

namespace sonorix::support {

namespace class_internal {

// The function type a core setter takes, from the setter's member pointer.
template <class Setter>
struct setter_traits;
// Matches a non-const member function that returns void and takes exactly one parameter; a setter
// of another shape does not compile. The decay strips reference and const, so a setter taking
// `const std::function<void(int)>&` gives `std::function<void(int)>`, the form bridge_for can
// match.
template <class C, class F>
struct setter_traits<void (C::*)(F)> {
    using function = std::decay_t<F>;
};

// The type of parameter I of a core operation, so that enumerations are read as the core takes
// them.
template <class Member, size_t I>
struct parameter;
template <class R, class C, class... A, size_t I>
struct parameter<R (C::*)(A...), I> {
    using type = std::decay_t<std::tuple_element_t<I, std::tuple<A...>>>;
};
// A const member function has a different pointer type, so it needs a match of its own. A noexcept
// operation would match neither form, because noexcept is part of the type.
template <class R, class C, class... A, size_t I>
struct parameter<R (C::*)(A...) const, I> {
    using type = std::decay_t<std::tuple_element_t<I, std::tuple<A...>>>;
};
// Takes the member pointer itself, not its type, so a use reads `parameter_t<&Core::time, 1>`. The
// operation must not be overloaded, or the pointer names no single function.
template <auto Member, size_t I>
using parameter_t = typename parameter<decltype(Member), I>::type;

// The bridge that carries the arguments of a function type.
template <class Function>
struct bridge_for;
// Matches only functions that return void: an event cannot hand a result back to the core. The
// argument types go on to the bridge exactly as the core declares them, references included.
template <class... Args>
struct bridge_for<std::function<void(Args...)>> {
    using type = CallbackBridge<Args...>;
};

}  // namespace class_internal

// Wraps one core object for the script and adapts each property to it. A body reads its arguments
// on the script thread, then passes run_async a lambda that captures the core's shared pointer and
// the values read, never `this`, because the script object may be collected before the work is
// done. The event queues are shared in the same way between the setters, which pass them to each
// bridge, and Stop, which discards from them. Core operations are named directly, so a core
// lacking one fails to compile.
template <class Core>
class Sonorix : public Napi::ObjectWrap<Sonorix<Core>> {
    using Base = Napi::ObjectWrap<Sonorix<Core>>;
    using Bytes = std::vector<uint8_t>;
    template <auto Member, size_t I>
    using parameter_t = class_internal::parameter_t<Member, I>;

public:
    // Defines the class on `exports` under "Sonorix"; false when the environment is going.
    static bool Init(Napi::Env env, Napi::Object exports) {
        // The bodies are template arguments, so each property gets its own guarded function and
        // needs no data to find its body. The strings are the names the script sees. Entries made
        // with static_method land on the constructor, the others on the prototype.
        Napi::Function constructor = Base::DefineClass(
            env, "Sonorix",
            {
                method<&Sonorix::CreateP2pCall>("createP2pCall"),
                method<&Sonorix::InitExchange>("initExchange"),
                method<&Sonorix::ExchangeKeys>("exchangeKeys"),
                method<&Sonorix::SkipExchange>("skipExchange"),
                method<&Sonorix::ConnectP2p>("connectP2p"),
                method<&Sonorix::CreateCall>("createCall"),
                method<&Sonorix::InitPresentation>("initPresentation"),
                method<&Sonorix::InitConference>("initConference"),
                method<&Sonorix::Connect>("connect"),
                method<&Sonorix::AddIncomingVideo>("addIncomingVideo"),
                method<&Sonorix::RemoveIncomingVideo>("removeIncomingVideo"),
                method<&Sonorix::SetStreamSources>("setStreamSources"),
                method<&Sonorix::Pause>("pause"),
                method<&Sonorix::Resume>("resume"),
                method<&Sonorix::Mute>("mute"),
                method<&Sonorix::Unmute>("unmute"),
                method<&Sonorix::Stop>("stop"),
                method<&Sonorix::StopPresentation>("stopPresentation"),
                method<&Sonorix::GetEmojisFingerprint>("getEmojisFingerprint"),
                method<&Sonorix::Time>("time"),
                method<&Sonorix::GetState>("getState"),
                method<&Sonorix::GetCallType>("getCallType"),
                method<&Sonorix::GetConnectionMode>("getConnectionMode"),
                method<&Sonorix::CpuUsage>("cpuUsage"),
                static_method<&Sonorix::Ping>("ping"),
                static_method<&Sonorix::GetMediaDevices>("getMediaDevices"),
                static_method<&Sonorix::GetProtocol>("getProtocol"),
                static_method<&Sonorix::EnableGlibLoop>("enableGlibLoop"),
                method<&Sonorix::SendBroadcastTimestamp>("sendBroadcastTimestamp"),
                method<&Sonorix::SendBroadcastPart>("sendBroadcastPart"),
                method<&Sonorix::SendSignalingData>("sendSignalingData"),
                method<&Sonorix::SendExternalFrame>("sendExternalFrame"),
                method<&Sonorix::UpdateAudioSsrcMappings>("updateAudioSsrcMappings"),
                method<&Sonorix::ApplyBlocks>("applyBlocks"),
                method<&Sonorix::FinishSubchainRequest>("finishSubchainRequest"),
                method<&Sonorix::Calls>("calls"),
                method<&Sonorix::OnUpgrade>("onUpgrade"),
                method<&Sonorix::OnStreamEnd>("onStreamEnd"),
                method<&Sonorix::OnConnectionChange>("onConnectionChange"),
                method<&Sonorix::OnFrames>("onFrames"),
                method<&Sonorix::OnSignalingData>("onSignalingData"),
                method<&Sonorix::OnRemoteSourceChange>("onRemoteSourceChange"),
                method<&Sonorix::OnRequestBroadcastPart>("onRequestBroadcastPart"),
                method<&Sonorix::OnRequestBroadcastTimestamp>("onRequestBroadcastTimestamp"),
                method<&Sonorix::OnRequestParticipants>("onRequestParticipants"),
                method<&Sonorix::OnOutboundBlock>("onOutboundBlock"),
                method<&Sonorix::OnSubchainRequest>("onSubchainRequest"),
                method<&Sonorix::OnUpdateEmojis>("onUpdateEmojis"),
            });
        // Defining the class does not publish it; this assignment does. It is made with the plain
        // Node-API call so that its status goes through proceed, which separates an environment
        // that is going from a real failure.
        return proceed(env, napi_set_named_property(env, exports, "Sonorix", constructor));
    }

    // Arguments are ignored.
    explicit Sonorix(const Napi::CallbackInfo& info)
        : Base(info), core_(std::make_shared<Core>()) {}

    // The core behind a script object, for code that extends the module (its tests).
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    using Descriptor = typename Base::PropertyDescriptor;
    using Body = Napi::Value (Sonorix::*)(const Napi::CallbackInfo&);
    using StaticBody = Napi::Value (*)(const Napi::CallbackInfo&);

    // Every property runs its body through `into_script`: a binding error reaches the script as
    // throw_into_script gives it, so what script code threw while the arguments were read goes
    // back unchanged; node-addon-api's own wrapper would look into it (script_exception.hpp).
    template <Body body>
    static Descriptor method(const char* name) {
        // guarded<body> has the same signature as the body, so ObjectWrap takes it as an ordinary
        // instance method. The `template` keywords are needed because Base and Sonorix depend on
        // Core.
        return Base::template InstanceMethod<&Sonorix::template guarded<body>>(name);
    }
    // The static counterpart of `method`: the body has no object, so it can reach neither core_
    // nor event_queues_ and must use static functions of Core.
    template <StaticBody body>
    static Descriptor static_method(const char* name) {
        return Base::template StaticMethod<&Sonorix::template guarded_static<body>>(name);
    }

    // Runs on the wrapped object that ObjectWrap found for the script's `this`. The body is called
    // inside the lambda, so an error thrown while it reads arguments or starts the work is caught
    // by into_script.
    template <Body body>
    Napi::Value guarded(const Napi::CallbackInfo& info) {
        return into_script(info.Env(), [&] { return (this->*body)(info); });
    }
    template <StaticBody body>
    static Napi::Value guarded_static(const Napi::CallbackInfo& info) {
        return into_script(info.Env(), [&] { return body(info); });
    }

    // The one place where binding errors of the properties leave C++. A new property should be
    // registered through `method` or `static_method`, or its errors go to node-addon-api's wrapper
    // instead.
    template <class Run>
    static Napi::Value into_script(Napi::Env env, Run run) {
        try {
            return run();
        } catch (const Napi::Error& e) {
            throw_into_script(env, e);
            // The empty value is only a filler: the script sees the pending exception, not a
            // return value.
            return Napi::Value();
        }
    }

    // Set-up of calls.

    Napi::Value CreateP2pCall(const Napi::CallbackInfo& info) {
        // Arguments are taken by position, so the order of the `next` calls is the script's
        // argument order. Each call stands in a statement of its own: written as arguments of a
        // single function call they would run in an order C++ leaves open, and the values could
        // change places.
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // The body is a statement with no `return`, so the operation yields no value here. Where
        // the core's result matters, as in InitExchange, the lambda returns it.
        return run_async(info.Env(), [core = core_, chat_id] { core->create_p2p_call(chat_id); });
    }

    Napi::Value InitExchange(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto config = args.next<p2p::DhConfig>("config");
        auto g_a_hash = args.next<std::optional<Bytes>>("g_a hash");
        // The locals are moved into the lambda, which from then on owns them; nothing in it refers
        // to `info` or the arguments, which are valid only during this call.
        return run_async(info.Env(), [core = core_, chat_id, config = std::move(config),
                                      g_a_hash = std::move(g_a_hash)]() mutable {
            // The moves need the `mutable` above: in a const lambda the captures would be const,
            // and std::move would fall back to a copy or fail to compile. They also empty the
            // captures, so the lambda is good for one run.
            return core->init_exchange(chat_id, std::move(config), std::move(g_a_hash));
        });
    }

    Napi::Value ExchangeKeys(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto g_a_or_b = args.next<Bytes>("g_a or g_b");
        // Read through AnyBits, unlike the chat id, which is a plain int64_t. The two conversions
        // are chosen by these types alone, so changing one changes which script values are
        // accepted.
        auto fingerprint = args.next<AnyBits<int64_t>>("key fingerprint");
        return run_async(info.Env(), [core = core_, chat_id, g_a_or_b = std::move(g_a_or_b),
                                      fingerprint]() mutable {
            return core->exchange_keys(chat_id, std::move(g_a_or_b), fingerprint);
        });
    }

    Napi::Value SkipExchange(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto key = args.next<Bytes>("key");
        auto is_outgoing = args.next<bool>("is outgoing");
        return run_async(info.Env(),
                         [core = core_, chat_id, key = std::move(key), is_outgoing]() mutable {
                             // Only the key is moved; the chat id and the flag are plain values
                             // and are copied into the call.
                             core->skip_exchange(chat_id, std::move(key), is_outgoing);
                         });
    }

    Napi::Value ConnectP2p(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto servers = args.next<std::vector<p2p::RTCServer>>("servers");
        auto versions = args.next<std::vector<CString>>("versions");
        auto p2p_allowed = args.next<bool>("p2p allowed");
        // All five arguments are read before any work is started. If this last one is wrong, the
        // servers and versions already read are freed as the stack unwinds, and the core has not
        // been touched.
        auto custom_parameters = args.next<std::optional<std::string>>("custom parameters");
        return run_async(info.Env(), [core = core_, chat_id, servers = std::move(servers),
                                      versions = std::move(versions), p2p_allowed,
                                      custom_parameters = std::move(custom_parameters)]() mutable {
            core->connect_p2p(chat_id, std::move(servers), std::move(versions), p2p_allowed,
                              std::move(custom_parameters));
        });
    }

    Napi::Value CreateCall(const Napi::CallbackInfo& info) {
        // The temporary reader lives until the end of this statement, which is enough because
        // `auto` keeps the result by value.
        auto chat_id = NapiArgs(info).next<int64_t>("chat id");
        return run_async(info.Env(),
                         [core = core_, chat_id] { return core->create_call(chat_id); });
    }

    Napi::Value InitPresentation(const Napi::CallbackInfo& info) {
        auto chat_id = NapiArgs(info).next<int64_t>("chat id");
        // No `mutable` is needed here: the only captures are the shared pointer and an integer,
        // and neither is moved from.
        return run_async(info.Env(),
                         [core = core_, chat_id] { return core->init_presentation(chat_id); });
    }

    Napi::Value InitConference(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto user_id = args.next<int64_t>("user id");
        // Being optional, the block stays distinct from an empty one: no value and a vector of
        // size 0 reach the core as different things.
        auto block = args.next<std::optional<Bytes>>("block");
        return run_async(info.Env(),
                         [core = core_, chat_id, user_id, block = std::move(block)]() mutable {
                             return core->init_conference(chat_id, user_id, std::move(block));
                         });
    }

    Napi::Value Connect(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // Passed on as text; nothing in this class parses it.
        auto params = args.next<std::string>("params");
        auto is_presentation = args.next<bool>("is presentation");
        return run_async(info.Env(), [core = core_, chat_id, params = std::move(params),
                                      is_presentation]() mutable {
            core->connect(chat_id, std::move(params), is_presentation);
        });
    }

    Napi::Value AddIncomingVideo(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto user_id = args.next<int64_t>("user id");
        auto endpoint = args.next<std::string>("endpoint");
        // The whole list becomes C++ objects here, on the script thread. The pool thread that runs
        // the lambda must not touch script values, so nothing can be left to convert later.
        auto ssrc_groups = args.next<std::vector<wrtc::models::SsrcGroup>>("ssrc groups");
        return run_async(info.Env(),
                         [core = core_, chat_id, user_id, endpoint = std::move(endpoint),
                          ssrc_groups = std::move(ssrc_groups)]() mutable {
                             return core->add_incoming_video(chat_id, user_id, std::move(endpoint),
                                                             std::move(ssrc_groups));
                         });
    }

    Napi::Value RemoveIncomingVideo(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto endpoint = args.next<std::string>("endpoint");
        return run_async(info.Env(),
                         [core = core_, chat_id, endpoint = std::move(endpoint)]() mutable {
                             // The core's result is returned through the lambda, as in
                             // AddIncomingVideo, rather than dropped.
                             return core->remove_incoming_video(chat_id, std::move(endpoint));
                         });
    }

    Napi::Value SetStreamSources(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // Index 1 because the chat id is parameter 0 of the core's operation. The enumeration's
        // type follows the core by itself, but the index does not: if the core's parameters are
        // reordered, this number must change too.
        auto mode = args.next<parameter_t<&Core::set_stream_sources, 1>>("mode");
        auto description = args.next<media::MediaDescription>("media description");
        return run_async(info.Env(), [core = core_, chat_id, mode,
                                      description = std::move(description)]() mutable {
            core->set_stream_sources(chat_id, mode, std::move(description));
        });
    }

    // Control and queries of one call.

    template <auto Operation>
    Napi::Value on_call(const Napi::CallbackInfo& info) {
        // Shared by operations that take a chat id and nothing else. Operation is a compile-time
        // member pointer, called as `(*core).*Operation` because shared_ptr has no `->*`. The
        // `return` serves both kinds of operation: in a lambda, returning a void expression is
        // allowed and makes the lambda return void.
        auto chat_id = NapiArgs(info).next<int64_t>("chat id");
        return run_async(info.Env(),
                         [core = core_, chat_id] { return ((*core).*Operation)(chat_id); });
    }

    // To add another operation of this shape, give its member pointer to on_call and register the
    // method in Init. One that needs a second argument has to have a body of its own, as Time
    // does.
    Napi::Value Pause(const Napi::CallbackInfo& info) { return on_call<&Core::pause>(info); }
    Napi::Value Resume(const Napi::CallbackInfo& info) { return on_call<&Core::resume>(info); }
    Napi::Value Mute(const Napi::CallbackInfo& info) { return on_call<&Core::mute>(info); }
    Napi::Value Unmute(const Napi::CallbackInfo& info) { return on_call<&Core::unmute>(info); }
    // Events of the call raised before it stopped may still wait in the queues; they go before
    // the script learns that the call is stopped.
    Napi::Value Stop(const Napi::CallbackInfo& info) {
        auto chat_id = NapiArgs(info).next<int64_t>("chat id");
        return run_async(
            info.Env(), [core = core_, chat_id] { core->stop(chat_id); },
            [queues = event_queues_, chat_id] { queues->discard(chat_id); });
    }
    // Goes through on_call, so unlike Stop it discards no queued events.
    Napi::Value StopPresentation(const Napi::CallbackInfo& info) {
        return on_call<&Core::stop_presentation>(info);
    }
    Napi::Value GetEmojisFingerprint(const Napi::CallbackInfo& info) {
        return on_call<&Core::get_emojis_fingerprint>(info);
    }
    Napi::Value GetState(const Napi::CallbackInfo& info) { return on_call<&Core::get_state>(info); }
    Napi::Value GetCallType(const Napi::CallbackInfo& info) {
        return on_call<&Core::get_call_type>(info);
    }
    Napi::Value GetConnectionMode(const Napi::CallbackInfo& info) {
        return on_call<&Core::get_connection_mode>(info);
    }

    Napi::Value Time(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // Parameter 1 of Core::time, after the chat id. Both are small values, so the lambda
        // copies them and needs no `mutable`.
        auto mode = args.next<parameter_t<&Core::time, 1>>("mode");
        return run_async(info.Env(),
                         [core = core_, chat_id, mode] { return core->time(chat_id, mode); });
    }

    Napi::Value CpuUsage(const Napi::CallbackInfo& info) {
        // No argument is read, so whatever the script passes is ignored. The query still goes
        // through run_async, so the script gets a promise, unlike with the static methods.
        return run_async(info.Env(), [core = core_] { return core->cpu_usage(); });
    }

    // Static methods: on the script thread, no promise.

    static Napi::Value Ping(const Napi::CallbackInfo& info) {
        // Calls the core's static function directly, so it works before any script object exists.
        // The result is converted at once, which is allowed because this runs on the script
        // thread.
        return to_js(info.Env(), Core::ping());
    }

    static Napi::Value GetMediaDevices(const Napi::CallbackInfo& info) {
        // The script thread waits for this call to finish, as no pool is involved.
        return to_js(info.Env(), Core::get_media_devices());
    }

    static Napi::Value GetProtocol(const Napi::CallbackInfo& info) {
        return to_js(info.Env(), Core::get_protocol());
    }

    static Napi::Value EnableGlibLoop(const Napi::CallbackInfo& info) {
        // The argument is read before the core is called, so a wrong one throws with the setting
        // unchanged.
        Core::enable_glib_loop(NapiArgs(info).next<bool>("enable"));
        return info.Env().Undefined();
    }

    // Data from the script.

    Napi::Value SendBroadcastTimestamp(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // Both numbers are read as int64_t, so swapping these two lines would still compile and
        // would send the values in the wrong places.
        auto timestamp = args.next<int64_t>("timestamp");
        return run_async(info.Env(), [core = core_, chat_id, timestamp] {
            core->send_broadcast_timestamp(chat_id, timestamp);
        });
    }

    Napi::Value SendBroadcastPart(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto segment_id = args.next<int64_t>("segment id");
        // Exact<int32_t> rather than int64_t as for the ids before it: this parameter is 32 bits
        // wide, and the narrower type is stated where the argument is read.
        auto part_id = args.next<Exact<int32_t>>("part id");
        // Counting from 0: chat id, segment id, part id, status, hence index 3. The position in
        // the script's argument list is the same, since both lists have the same order.
        auto status = args.next<parameter_t<&Core::send_broadcast_part, 3>>("status");
        auto quality_update = args.next<bool>("quality update");
        // An absent value reaches the core as an empty optional, so a part can be reported by its
        // status without data.
        auto data = args.next<std::optional<Bytes>>("data");
        return run_async(info.Env(), [core = core_, chat_id, segment_id, part_id, status,
                                      quality_update, data = std::move(data)]() mutable {
            core->send_broadcast_part(chat_id, segment_id, part_id, status, quality_update,
                                      std::move(data));
        });
    }

    Napi::Value SendSignalingData(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // The vector owns its bytes, so the script may reuse or overwrite its buffer as soon as
        // the call returns, even if the operation has not run yet.
        auto data = args.next<Bytes>("data");
        return run_async(info.Env(), [core = core_, chat_id, data = std::move(data)]() mutable {
            core->send_signaling_data(chat_id, std::move(data));
        });
    }

    Napi::Value SendExternalFrame(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto device = args.next<parameter_t<&Core::send_external_frame, 1>>("device");
        auto data = args.next<Bytes>("data");
        auto frame_data = args.next<wrtc::models::FrameData>("frame data");
        return run_async(info.Env(), [core = core_, chat_id, device, data = std::move(data),
                                      frame_data]() mutable {
            // The data is moved, since it may be large, while the frame data is passed as it
            // stands and the capture keeps its value.
            core->send_external_frame(chat_id, device, std::move(data), frame_data);
        });
    }

    Napi::Value UpdateAudioSsrcMappings(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // Converted into an owned list of mappings before the promise is made; the lambda then
        // moves the list as a whole instead of copying each entry.
        auto mappings = args.next<std::vector<wrtc::models::SsrcMapping>>("mappings");
        return run_async(info.Env(),
                         [core = core_, chat_id, mappings = std::move(mappings)]() mutable {
                             core->update_audio_ssrc_mappings(chat_id, std::move(mappings));
                         });
    }

    Napi::Value ApplyBlocks(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        auto subchain = args.next<Exact<int32_t>>("subchain");
        auto offset = args.next<Exact<int32_t>>("offset");
        // A vector of vectors: each block has its own storage, in the order the script gave. The
        // move in the lambda hands over the outer vector, so no block is copied again.
        auto blocks = args.next<std::vector<Bytes>>("blocks");
        auto direct = args.next<bool>("direct");
        return run_async(info.Env(), [core = core_, chat_id, subchain, offset,
                                      blocks = std::move(blocks), direct]() mutable {
            core->apply_blocks(chat_id, subchain, offset, std::move(blocks), direct);
        });
    }

    Napi::Value FinishSubchainRequest(const Napi::CallbackInfo& info) {
        NapiArgs args(info);
        auto chat_id = args.next<int64_t>("chat id");
        // Read as Exact<int32_t>, like the subchain in ApplyBlocks, so both methods accept the
        // same values for it.
        auto subchain = args.next<Exact<int32_t>>("subchain");
        return run_async(info.Env(), [core = core_, chat_id, subchain] {
            core->finish_subchain_request(chat_id, subchain);
        });
    }

    Napi::Value Calls(const Napi::CallbackInfo& info) {
        // Takes the core alone and no chat id, as it asks about the core as a whole.
        return run_async(info.Env(), [core = core_] { return core->calls(); });
    }

    // Event setters: the handler replaces the previous one of its kind.

    template <auto Setter>
    Napi::Value set_handler(const Napi::CallbackInfo& info, const char* event,
                            QueueLimits limits = kEventQueueLimits) {
        using Function = typename class_internal::setter_traits<decltype(Setter)>::function;
        using Bridge = typename class_internal::bridge_for<Function>::type;
        // The handler is kept on the script side with this object (handler_store.hpp), never
        // from native code, so that an object its handlers refer to can still be collected.
        auto slot = HandlerSlot::put(info.Env(), info.This().As<Napi::Object>(), info[0]);
        // Leaving here means the core's setter is not called, so the function the core already
        // holds stays in place. The script gets undefined and no exception from this line.
        if (slot == nullptr) return info.Env().Undefined();
        // The bridge takes over the slot, so the slot must be made first. It also receives this
        // object's event queues, the same ones Stop discards from; a bridge made without them
        // would be out of Stop's reach.
        auto bridge = Bridge::create(info.Env(), std::move(slot), event, limits, *event_queues_);
        // The core is told last, once the bridge is ready, because it may raise the event from
        // another thread as soon as it has the function. That function holds the bridge alone,
        // neither this object nor the handler. Its generic parameters let one lambda serve each
        // event: the conversion to Function fixes their number and types, and they are passed to
        // emit by reference.
        if (bridge == nullptr) return info.Env().Undefined();
        ((*core_).*Setter)(Function([bridge](const auto&... args) { bridge->emit(args...); }));
        // The setters give back undefined, not the object, so they cannot be chained.
        return info.Env().Undefined();
    }

    Napi::Value OnUpgrade(const Napi::CallbackInfo& info) {
        // The name here is separate from the one registered in Init: renaming the property in one
        // place does not rename it in the other.
        return set_handler<&Core::on_upgrade>(info, "onUpgrade");
    }
    Napi::Value OnStreamEnd(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_stream_end>(info, "onStreamEnd");
    }
    Napi::Value OnConnectionChange(const Napi::CallbackInfo& info) {
        // The handler's argument types come from the core's setter alone. If that setter takes
        // `std::function<void(A, B)>`, the bridge is CallbackBridge<A, B>; adding a third argument
        // in the core changes the bridge with no edit here.
        return set_handler<&Core::on_connection_change>(info, "onConnectionChange");
    }
    Napi::Value OnFrames(const Napi::CallbackInfo& info) {
        // The one setter that passes limits of its own; the others use the default
        // kEventQueueLimits. Frames therefore fill and overflow their queue by a separate bound.
        return set_handler<&Core::on_frames>(info, "onFrames", kFrameQueueLimits);
    }
    Napi::Value OnSignalingData(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_signaling_data>(info, "onSignalingData");
    }
    Napi::Value OnRemoteSourceChange(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_remote_source_change>(info, "onRemoteSourceChange");
    }
    Napi::Value OnRequestBroadcastPart(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_request_broadcast_part>(info, "onRequestBroadcastPart");
    }
    Napi::Value OnRequestBroadcastTimestamp(const Napi::CallbackInfo& info) {
        // Here, as in the other setters, the member pointer is a template argument, so each event
        // gets its own set_handler with its own bridge type.
        return set_handler<&Core::on_request_broadcast_timestamp>(info,
                                                                  "onRequestBroadcastTimestamp");
    }
    Napi::Value OnRequestParticipants(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_request_participants>(info, "onRequestParticipants");
    }
    Napi::Value OnOutboundBlock(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_outbound_block>(info, "onOutboundBlock");
    }
    Napi::Value OnSubchainRequest(const Napi::CallbackInfo& info) {
        return set_handler<&Core::on_subchain_request>(info, "onSubchainRequest");
    }
    Napi::Value OnUpdateEmojis(const Napi::CallbackInfo& info) {
        // A new event needs three things: a setter in the core of the shape setter_traits matches,
        // a method like this one, and its entry in Init.
        return set_handler<&Core::on_update_emojis>(info, "onUpdateEmojis");
    }

    // Shared with every operation still running, so the core goes only after the last settles.
    const std::shared_ptr<Core> core_;
    // Shared with every stop still running, which may settle after this object was collected.
    const std::shared_ptr<EventQueues> event_queues_ = std::make_shared<EventQueues>();
};

}  // namespace sonorix::support

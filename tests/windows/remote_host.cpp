// Runs under Wine and makes the calls that arrive on its standard input, each on a thread of its own.
#include <fcntl.h>
#include <io.h>

#include <list>
#include <thread>

#include "KXP2PLibrary.h"
#include "windows/remote_call.h"

namespace {

using namespace remote;

/// The library may print, so standard output is taken away from it.
line& caller() {
    // Runs once, on the first call, which main makes before it starts any thread. The order
    // counts: the real output is duplicated first, and only then is its descriptor pointed at
    // standard error, so stray prints cannot land between the JSON lines.
    static line only = [] {
        const int answers = _dup(_fileno(stdout));
        _dup2(_fileno(stderr), _fileno(stdout));
        // In text mode the C runtime would put a carriage return before each newline written and
        // take a Ctrl-Z byte for the end of the input.
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(answers, _O_BINARY);
        return line(stdin, _fdopen(answers, "wb"));
    }();
    return only;
}

// The `user` of both callbacks is the record that the caller gave, with its own callback and `user`.

void on_status(const char* json, int length, void* user) {
    Json::Value message;
    message["init"] = *static_cast<const Json::Value*>(user);
    message["json"] = Json::Value(json, json + length);
    caller().send(message);
}

void on_event(const kx_p2p_agent_event* event) {
    Json::Value message;
    message["session"] = *static_cast<const Json::Value*>(event->user);
    // The bytes include pointers that mean nothing in the other process, so the texts travel
    // beside them and the receiver puts in its own pointers.
    message["record"] = from_record(event);
    message["regions"] = from_text(event->regions);
    message["current_region"] = from_text(event->current_region);
    message["text"] = from_text(event->text);
    caller().send(message);
}

int init(Json::Value& record, const char* json) {
    kx_p2p_agent_init_param param{};
    // `given` is null or the address of `param`: a null pointer that was sent reaches the export
    // as null, and otherwise the export sees the rewritten fields. The callback that was sent is
    // an address in the other process, so it is tested for null but not called here.
    const auto* given = to_record(record, param);
    param = {.json = json, .status_callback = param.status_callback ? on_status : nullptr, .user = &record};
    return kx_p2p_agent_init_v1(given);
}

kx_p2p_session_handle create_session(Json::Value& record, const char* json) {
    kx_p2p_agent_session_param param{};
    const auto* given = to_record(record, param);
    param = {json, param.tag, param.event_callback ? on_event : nullptr, &record};
    return kx_p2p_agent_create_session_v1(given);
}

int status(kx_p2p_session_handle handle, Json::Value& record) {
    kx_p2p_agent_status_info info{};
    auto* given = to_record(record, info);
    const int result = kx_p2p_agent_status(handle, given);
    // The filled record replaces the one in the request, from which answer() sends it back; null
    // stays null.
    record = from_record(given);
    return result;
}

Json::Value perform(Json::Value& request) {
    const std::string name = request["name"].asString();
    const kx_p2p_session_handle handle = request["handle"].asUInt64();
    const char* json = to_text(request["json"]);
    if (name == "kx_p2p_agent_init_v1") return init(request["record"], json);
    if (name == "kx_p2p_agent_uninit") return kx_p2p_agent_uninit(json);
    if (name == "kx_p2p_agent_create_session_v1") return create_session(request["record"], json);
    if (name == "kx_p2p_agent_destroy_session") return kx_p2p_agent_destroy_session(handle);
    if (name == "kx_p2p_agent_start_connect") return kx_p2p_agent_start_connect(handle, json);
    if (name == "kx_p2p_agent_stop_connect") return kx_p2p_agent_stop_connect(handle, json);
    if (name == "kx_p2p_agent_start_port_mapping") return kx_p2p_agent_start_port_mapping(handle, json);
    if (name == "kx_p2p_agent_stop_port_mapping") return kx_p2p_agent_stop_port_mapping(handle, json);
    if (name == "kx_p2p_agent_status") return status(handle, request["record"]);
    if (name == "kx_p2p_agent_check_device_online") return kx_p2p_agent_check_device_online(json);
    if (name == "kx_p2p_agent_enter_background") return kx_p2p_agent_enter_background();
    if (name == "kx_p2p_agent_network_status_changed") return kx_p2p_agent_network_status_changed();
    // The code travels in the handle's place as an unsigned number: -23 arrives as 4294967273, and
    // the cast makes it -23 again.
    if (name == "kx_p2p_agent_error_code_message") return kx_p2p_agent_error_code_message(static_cast<int>(handle));
    if (name == "kx_p2p_agent_set_log_level") return kx_p2p_agent_set_log_level(json);
    if (name == "kx_p2p_set_operator_plmn") return kx_p2p_set_operator_plmn(json);
    if (name == "kx_p2p_register_id") return kx_p2p_register_id(json), Json::Value();
    if (name == "kx_p2p_enable_console_log") return kx_p2p_enable_console_log(handle != 0), Json::Value();
    // Nothing catches this on the calling thread, so an unknown name ends the host.
    throw std::invalid_argument(name);
}

void answer(Json::Value& request) {
    Json::Value message;
    // Has to come before the record is copied below, since status() rewrites it.
    message["result"] = perform(request);
    message["call"] = request["call"];
    message["record"] = request["record"];
    caller().send(message);
}

}  // namespace

int main() {
    // Requests are kept to the end, since callbacks refer to them.
    std::list<Json::Value> requests;
    // Declared after `requests`, so it is destroyed first: each thread is joined before the
    // request it refers to is freed. A list also keeps its elements in place as it grows, which
    // the references and the callbacks' `user` rely on.
    std::list<std::jthread> calls;
    while (caller().receive(requests.emplace_back())) calls.emplace_back(answer, std::ref(requests.back()));
    return kx_p2p_agent_uninit(nullptr);
}

// The exports, carried out by the DLL: linked in place of the library, this lets the end-to-end tests try the Windows
// build. The shell command in KX_REMOTE_HOST runs remote_host.cpp.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "KXP2PLibrary.h"
#include "windows/remote_call.h"

namespace {

using namespace remote;

// Ends the whole test process, since callers waiting for an answer that can no longer come would
// hang.
[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

void report_status(const Json::Value& message) {
    kx_p2p_agent_init_param param{};
    // These bytes were taken in this process, so the callback and `user` in them are valid here
    // again. There is no check for a null callback because the host registers none in that case,
    // and then sends no such message.
    to_record(message["init"], param);
    const std::string json = message["json"].asString();
    param.status_callback(json.c_str(), static_cast<int>(json.size()), param.user);
}

void report_event(const Json::Value& message) {
    kx_p2p_agent_session_param param{};
    kx_p2p_agent_event event{};
    to_record(message["session"], param);
    to_record(message["record"], event);
    // The host's pointers are overwritten with this side's. The texts belong to `message`, so they
    // last only until the callback returns.
    event.user = param.user;
    event.regions = to_text(message["regions"]);
    event.current_region = to_text(message["current_region"]);
    event.text = to_text(message["text"]);
    param.event_callback(&event);
}

/// The host of the DLL, as a child process.
class host {
public:
    host() : socket_(spawn()), line_(fdopen(socket_, "r"), fdopen(socket_, "w")), reader_([this] { read(); }) {}

    ~host() {
        leaving_ = true;
        // The order counts: `leaving_` is set first, so that the reader takes the coming end of
        // input as expected. Only the sending half is shut, which ends the host's request loop
        // while callbacks and answers from its uninit can still be read.
        shutdown(socket_, SHUT_WR);
        int status = 0;
        if (waitpid(child_, &status, 0) < 0 || status != 0) give_up("The host of the DLL did not end well.");
    }

    Json::Value call(Json::Value request) {
        // The number is the index of the new promise, 0 for the first call and 1 for the second,
        // so both are taken under one lock. The promise must exist before the request is sent, or
        // the reader might find no place for the answer. The lock is released before sending
        // because the reader needs it to deliver other answers.
        std::unique_lock lock(mutex_);
        request["call"] = answers_.size();
        auto answer = answers_.emplace_back().get_future();
        lock.unlock();
        line_.send(request);
        return answer.get();
    }

private:
    int spawn() {
        std::array<int, 2> ends{};
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
        // Through pipes, since Wine takes a socket for one of Winsock's.
        std::array<std::string, 3> words{"bash", "-c", R"(eval "${KX_REMOTE_HOST:?}" < <(cat) > >(cat))"};
        const std::array<char*, 4> arguments{words[0].data(), words[1].data(), words[2].data()};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both ends are close-on-exec, but the copies made here are not, so the shell keeps just
        // its standard input and output.
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        if (posix_spawnp(&child_, "bash", &actions, nullptr, arguments.data(), environ) != 0) give_up("No shell.");
        posix_spawn_file_actions_destroy(&actions);
        // Were this end left open here, the reader would never see the end of input after the
        // child has gone.
        close(ends[1]);
        return ends[0];
    }

    /// Callbacks run here, so each has ended before any later answer is seen.
    void read() {
        // This thread alone delivers answers, so a callback must not call an export: it would wait
        // for an answer that only it can read.
        for (Json::Value message; line_.receive(message);) {
            if (message.isMember("init")) {
                report_status(message);
            } else if (message.isMember("session")) {
                report_event(message);
            } else {
                // Guards the deque against call() adding to it meanwhile. Answers may arrive in
                // any order, as the host runs each call on its own thread.
                const std::lock_guard lock(mutex_);
                answers_.at(message["call"].asUInt64()).set_value(message);
            }
        }
        if (!leaving_) give_up("The host of the DLL has died.");
    }

    // The order of the members matters. `child_` comes before `socket_`, whose initializer spawn()
    // fills it in, and `reader_` comes last, so that its thread starts when all it uses exists and
    // is joined before any of that is destroyed.
    pid_t child_ = 0;
    int socket_;
    line line_;
    std::mutex mutex_;
    std::deque<std::promise<Json::Value>> answers_;
    std::atomic<bool> leaving_ = false;
    std::jthread reader_;
};

Json::Value ask(const char* name, kx_p2p_session_handle handle, const char* json, const Json::Value& record = {}) {
    // The host starts with the first export called, serves all threads, and is ended by its
    // destructor as the process exits.
    static host only;
    Json::Value request;
    request["name"] = name;
    request["handle"] = handle;
    request["json"] = from_text(json);
    request["record"] = record;
    return only.call(request);
}

int call(const char* name, kx_p2p_session_handle handle = 0, const char* json = nullptr) {
    return ask(name, handle, json)["result"].asInt();
}

}  // namespace

int kx_p2p_agent_init(const char* json) {
    // Without callbacks this is the same as the v1 call, and the host knows only the v1 name.
    const kx_p2p_agent_init_param param{.json = json};
    return kx_p2p_agent_init_v1(&param);
}

int kx_p2p_agent_init_v1(const kx_p2p_agent_init_param* param) {
    // The text goes separately, since the pointer to it in the record is of no use to the host. A
    // null `param` becomes a null record, which the host turns back into a null pointer.
    return ask(__func__, 0, param ? param->json : nullptr, from_record(param))["result"].asInt();
}

kx_p2p_session_handle kx_p2p_agent_create_session(const char* json) {
    const kx_p2p_agent_session_param param{.json = json};
    return kx_p2p_agent_create_session_v1(&param);
}

kx_p2p_session_handle kx_p2p_agent_create_session_v1(const kx_p2p_agent_session_param* param) {
    return ask(__func__, 0, param ? param->json : nullptr, from_record(param))["result"].asUInt64();
}

int kx_p2p_agent_status(kx_p2p_session_handle handle, kx_p2p_agent_status_info* info) {
    // The record goes both ways: the caller's bytes are sent, and those that the DLL left are
    // copied back.
    const Json::Value answer = ask(__func__, handle, nullptr, from_record(info));
    if (info != nullptr) to_record(answer["record"], *info);
    return answer["result"].asInt();
}

const char* kx_p2p_agent_error_code_message(int code) {
    // Keeps the returned pointers valid until the calling thread ends: a set does not move its
    // strings as it grows, and a repeated text is stored once.
    thread_local std::set<std::string> texts;
    return texts.insert(ask(__func__, static_cast<unsigned>(code), nullptr)["result"].asString()).first->c_str();
}

// clang-format off
using handle = kx_p2p_session_handle;
// In each of these `__func__` is the name that the host compares, so an export renamed here must
// be renamed in perform() too.
int kx_p2p_agent_uninit(const char* json) { return call(__func__, 0, json); }
int kx_p2p_agent_destroy_session(handle session) { return call(__func__, session); }
int kx_p2p_agent_start_connect(handle session, const char* json) { return call(__func__, session, json); }
int kx_p2p_agent_stop_connect(handle session, const char* json) { return call(__func__, session, json); }
int kx_p2p_agent_start_port_mapping(handle session, const char* json) { return call(__func__, session, json); }
int kx_p2p_agent_stop_port_mapping(handle session, const char* json) { return call(__func__, session, json); }
int kx_p2p_agent_check_device_online(const char* json) { return call(__func__, 0, json); }
int kx_p2p_agent_enter_background() { return call(__func__); }
int kx_p2p_agent_network_status_changed() { return call(__func__); }
int kx_p2p_agent_set_log_level(const char* json) { return call(__func__, 0, json); }
int kx_p2p_set_operator_plmn(const char* text) { return call(__func__, 0, text); }
// The host answers with a null result, which reads as 0 and is dropped; the call still waits until
// the export has returned.
void kx_p2p_register_id(const char* json) { call(__func__, 0, json); }
void kx_p2p_enable_console_log(bool enable) { call(__func__, enable ? 1 : 0); }
// clang-format on

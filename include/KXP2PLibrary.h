/**
 * KXP2PLibrary reaches a device behind NATs: it asks a signalling service whether the device is online, wakes it, and
 * tunnels a port on 127.0.0.1 to a service on the device, over a relay or a hole-punched UDP path.
 *
 * The order of calls is: init once; for each device create_session, start_connect, start_port_mapping, use the port,
 * destroy_session; uninit once.
 *
 * Threads. Every function may be called from any thread of the application, also at the same time. Callbacks run on a
 * worker thread of the library that carries every connection's bytes, so they must return quickly. A function marked
 * "Blocks" must not be called from a callback; there it logs an error and returns -1, or handle 0. The status callback
 * that kx_p2p_register_id() makes on the caller's thread is not on a worker: there only kx_p2p_agent_uninit() is
 * refused so, since it would wait for that call to end.
 *
 * Windows. After init the DLL stays loaded until the process ends. Call nothing that blocks from DllMain, which
 * includes the static destructors of a DLL; once the process is exiting, such calls do nothing and return -23.
 *
 * Texts are zero-terminated UTF-8. The library reads its arguments only during the call and keeps no pointer but the
 * callbacks and their `user` values. Results are values of kx_p2p_error_code. JSON of the wrong shape counts as JSON
 * that does not parse. No exception leaves the library.
 *
 * Generations. Two engines live behind this interface. A device id that begins with "qd" alternates between them on
 * successive creations until the earlier one finds the device online; every other id uses the current one.
 */
#ifndef KXP2PLIBRARY_H
#define KXP2PLIBRARY_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32) && defined(KXP2PLIBRARY_EXPORTS)
#define KX_P2P_API __declspec(dllexport)
#elif defined(_WIN32)
#define KX_P2P_API __declspec(dllimport)
#else
#define KX_P2P_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Results and device states. The codes without a comment appear in logs only. */
typedef enum kx_p2p_error_code {
    kx_p2p_success = 0, /**< Success; also the state of a device that is online. */
    kx_p2p_fail = -1,   /**< A failure that has no code of its own. */
    kx_p2p_unknown = -2,
    kx_p2p_parse_json_err = -3, /**< A JSON text does not parse or has the wrong shape. */
    kx_p2p_init_log_fail = -4,
    kx_p2p_alloc_error = -5,
    kx_p2p_param_err = -6,         /**< An argument or a member is missing or out of range. */
    kx_p2p_session_err = -7,       /**< The session is being destroyed by another thread. */
    kx_p2p_session_not_found = -8, /**< The handle is unknown. */
    kx_p2p_encript_error = -9,
    kx_p2p_decript_error = -10,
    kx_p2p_device_version_error = -11,
    kx_p2p_frame_head_size_incorrect = -12,
    kx_p2p_head_size_too_big = -13,
    kx_p2p_proto_serialize_fail = -14,
    kx_p2p_proto_parse_fail = -15,
    kx_p2p_uuid_not_equal = -16,
    kx_p2p_already_success = -17,
    kx_p2p_protocol_empty = -18,
    kx_p2p_protocol_not_find = -19,
    kx_p2p_extend_size_error = -20,
    kx_p2p_udp_recv_error = -21,
    kx_p2p_id_offline = -22,                /**< The device is offline. */
    kx_p2p_app_stopped = -23,               /**< The session or the library was stopped before the answer came. */
    kx_p2p_local_server_start_failed = -24, /**< The earlier generation could not listen on the local port. */
    kx_p2p_iot_error = -25,
    kx_p2p_turn_error = -26,
    kx_p2p_stun_error = -27,
    kx_p2p_lan_error = -28,
    kx_p2p_timeout = -29, /**< The "timeout" of the call has passed. */
    kx_p2p_stun_server_or_host_empty = -30,
    kx_p2p_id_err = -31, /**< The device id is empty or unusable. */
    kx_p2p_sid_error = -32,
    kx_p2p_wrong_id = -33, /**< The device id is shorter than four characters. */
    kx_iot_domain_not_found = -34,
    kx_p2p_iot_closed = -35,
    kx_p2p_class_not_found = -36,
    kx_p2p_uninitialized = -37, /**< The state of a device that no service has reported yet. */
    kx_p2p_not_found = -38,
    kx_p2p_body_size_bigger_than_16m = -39,
    kx_p2p_unknown_type = -40,
    kx_p2p_business_error = -41,
    kx_p2p_recv_ok_not_from_fd0 = -42,
    kx_p2p_recv_candidate_not_from_fd0 = -43,
    kx_p2p_config_is_null = -44,
    kx_p2p_end_ack = -45,
    kx_p2p_change_ack = -46,
    kx_p2p_json_head_param_error = -47,
    kx_p2p_iot_router_empty = -48, /**< No router is configured for the prefix of the device id. */
    kx_p2p_ctx_err = -49,
    kx_p2p_protocol_err = -50,
    kx_p2p_id_sleep_online = -51, /**< The device is asleep; a port mapping wakes it. */
    kx_p2p_wakeup_error = -52     /**< The device is neither online nor could it be woken. */
} kx_p2p_error_code;

/** Names a session from its creation to its destruction; 0 is no session. */
typedef uintptr_t kx_p2p_session_handle;

/**
 * Receives {"status":{"<device id>":<state>,...}} for the ids given to kx_p2p_register_id(). A state is 0 (online),
 * -51 (asleep), -22 (offline) or -37 (not yet reported). The text is valid during the call only.
 */
typedef void (*kx_p2p_status_callback)(const char* json, int length, void* user);

typedef struct kx_p2p_agent_init_param {
    const char* json;                       /**< The configuration, see kx_p2p_agent_init(); may be null. */
    kx_p2p_status_callback status_callback; /**< May be null. */
    void* user;                             /**< Handed to status_callback. */
    char reserved[256];
} kx_p2p_agent_init_param;

/** Values of kx_p2p_agent_event::kind and of kx_p2p_agent_status_info::first_kind. */
enum {
    kx_p2p_kind_none = -1,          /**< Status only: no path has succeeded yet. */
    kx_p2p_kind_punched = 0,        /**< A punched path; as an event with `text` set, a refused wake-up. */
    kx_p2p_kind_relay = 1,          /**< A relay. */
    kx_p2p_kind_lan = 2,            /**< Status only: the local network. */
    kx_p2p_kind_relay_timeout = 100 /**< Event only: a relayed "[stream]" connection ends in two seconds. */
};

/** Tells where a connection was placed. It and its texts are valid during the callback only. */
typedef struct kx_p2p_agent_event {
    char reserved0[8];
    int32_t tag; /**< From kx_p2p_agent_session_param. */
    char reserved1[4];
    void* user; /**< From kx_p2p_agent_session_param. */
    uint8_t kind;
    char reserved2[15];
    uint16_t port; /**< The source port of the application's connection; 0 for a refused wake-up. */
    char reserved3[6];
    const char* regions;        /**< Such as "[m, a, x]" when the third character of the id is '9', else null. */
    const char* current_region; /**< Such as "m" when the third character of the id is '9', else null. */
    const char* text;           /**< The service's answer to a refused wake-up, else null. */
    char reserved4[232];
} kx_p2p_agent_event;

typedef void (*kx_p2p_event_callback)(const kx_p2p_agent_event* event);

typedef struct kx_p2p_agent_session_param {
    const char* json;                     /**< The device, see kx_p2p_agent_create_session(). */
    int32_t tag;                          /**< Copied into every event. */
    kx_p2p_event_callback event_callback; /**< May be null. The earlier generation sends no events. */
    void* user;                           /**< Copied into every event. */
    char reserved[256];
} kx_p2p_agent_session_param;

/**
 * What the first successful path told about the device. The three protocol fields hold these bits: "auto" 1, "http" 2,
 * "http_only" 4, "https" 8, "https_only" 16, "telnet" 32, "media" 64, "ssh" 128, "65000" 256.
 */
typedef struct kx_p2p_agent_status_info {
    int32_t size;      /**< Set by the caller to the size of its record. */
    int8_t first_kind; /**< The kind of that path. */
    char reserved0[3];
    int32_t device_protocols; /**< The services that the device offers. */
    int32_t chosen_protocol;  /**< The service that connections reach. */
    int32_t app_protocol;     /**< The service that the application asked for. */
    char regions[256];        /**< As in the event; not terminated when it fills the field. */
    char current_region[32];  /**< As in the event; not terminated when it fills the field. */
    char reserved1[256];
} kx_p2p_agent_status_info;

/**
 * Starts the loggers and the worker threads and reads the cache files. It opens no connection and waits for nothing.
 *
 * `json` may be null; every key is optional.
 *   "kx iot router"               router address for ids that begin with "qd" or "wv"
 *   "kx iot router v1"            object, or text that holds one: id prefix to router address; it takes precedence
 *   "log_name"                    log path, also as "log directory" or "log_directory". "_v0" and "_v1" are inserted
 *                                 before its last '.', one file for each generation; without a '.' there are no files
 *   "log_level"                   of the "_v1" file: "trace", "debug", "info" (default), "warn" or "error"
 *   "log_file_size"               MiB at which the "_v1" file rotates, below 2048 (default 20)
 *   "log_file_number"             rotated "_v1" files to keep, at most 200000 (default 3; more count as 200000)
 *   "cache_directory"             where address and region lists are kept (default: the directory of the log path)
 *   "max_fd_number"               most extra sockets that one punch attempt may open (default: no limit); all
 *                                 attempts together hold half the process's descriptors and an eighth of the
 *                                 system's ports for sockets at most, 2048 on Windows
 *   "only_relay_mode"             true or not 0: the current generation never punches
 *   "relay_mode_timeout_seconds"  how long a "[stream]" connection may stay on a relay (default 900)
 *
 * Returns 0; -3 for bad JSON, after which it may be tried again; -1 when the library has been initialised before, since
 * it starts once in a process.
 */
KX_P2P_API int kx_p2p_agent_init(const char* json);

/** As kx_p2p_agent_init(), with a callback for kx_p2p_register_id(). `param` may be null. */
KX_P2P_API int kx_p2p_agent_init_v1(const kx_p2p_agent_init_param* param);

/**
 * Resets every connection and joins the library's threads. Destroy the sessions first: one that is left is stopped, its
 * waiting calls return -23, and its handle is good only for kx_p2p_agent_destroy_session(). `json` may be null; its
 * content is not used. No callback runs once this has returned, and calls that begin meanwhile return at once.
 *
 * Blocks, for no longer than a name look-up that is under way. Returns 0, also with nothing to stop; -3 for bad JSON,
 * with nothing stopped.
 */
KX_P2P_API int kx_p2p_agent_uninit(const char* json);

/**
 * Creates the session of one device.
 *   "id"                the device id, at least four characters (required)
 *   "user", "password"  sent as salted digests when the device has to be woken
 *
 * Blocks briefly. Returns the handle, or 0 for bad JSON, a bad id, or a library that is not running.
 */
KX_P2P_API kx_p2p_session_handle kx_p2p_agent_create_session(const char* json);

/** As kx_p2p_agent_create_session(), with an event callback. A null `param` gives an earlier-generation session. */
KX_P2P_API kx_p2p_session_handle kx_p2p_agent_create_session_v1(const kx_p2p_agent_session_param* param);

/**
 * Ends the session with its port at once and resets its connections. Calls that wait on it in other threads return
 * -23, and its event callback is not called after this returns.
 *
 * Blocks briefly. Returns 0; -8 for an unknown handle; -7 when another thread destroys the same handle at the same
 * time, of which one call returns 0.
 */
KX_P2P_API int kx_p2p_agent_destroy_session(kx_p2p_session_handle handle);

/**
 * Asks whether the device is online. Only the earlier generation reads `json`; always pass it for a "qd" id.
 *   "id"       the device id (required)
 *   "timeout"  milliseconds, raised to 2000 at least (default: none)
 *
 * Blocks until the service answers. The current generation has no time limit and keeps trying while the service is
 * unreachable; end the wait from another thread with kx_p2p_agent_stop_connect().
 *
 * Returns 0 (online), -51 (asleep), -22 (offline), -23 (stopped), -48 (no router), -1 (another call is waiting) or -8;
 * from the earlier generation also -3, -6, -29 and -31.
 */
KX_P2P_API int kx_p2p_agent_start_connect(kx_p2p_session_handle handle, const char* json);

/**
 * Ends a waiting kx_p2p_agent_start_connect() with -23. The session cannot be started again: destroy it. `json` is not
 * read. Never blocks. Returns 0 or -8.
 */
KX_P2P_API int kx_p2p_agent_stop_connect(kx_p2p_session_handle handle, const char* json);

/**
 * Wakes the device if it sleeps, finds a path to it and listens on 127.0.0.1. Call it after
 * kx_p2p_agent_start_connect() has returned 0 or -51. A repeated call replaces the listener and resets its connections.
 *   "protocol"     the service: "auto", "http", "http_only", "https", "https_only", "telnet", "media", "ssh", "65000"
 *   "local_port"   1 to 65535 (required)
 *   "remote_port"  the device's port for the service "65000" (current generation only)
 *
 * The current generation opens a connection's tunnel at its first bytes. A connection may begin with "KXP2PMSG", a
 * 32-bit little-endian length and a zero-terminated text of that length, which is not forwarded; a text that begins
 * with "[conn]" or "[stream]" asks for a punched path. There is no half-close: when one side ends its sending, its
 * bytes are delivered and the connection is closed. Only the device's end reaches the application as the end of the
 * stream, after every byte; any other end is a reset.
 *
 * Blocks until the port listens and a path is up. There is no time limit on the wait for a woken device, nor on the
 * earlier generation's search for a path; end the wait with kx_p2p_agent_stop_port_mapping().
 *
 * Returns 0; -1 (port taken, no path, or another call is waiting); -52 (offline, never asked, or not woken); -23
 * (stopped); -3, -6 or -8. The earlier generation reports a port that it cannot take as -24.
 */
KX_P2P_API int kx_p2p_agent_start_port_mapping(kx_p2p_session_handle handle, const char* json);

/**
 * Closes the port and resets its connections at once, and ends a waiting kx_p2p_agent_start_port_mapping() with -23. A
 * current-generation session cannot be started again: destroy it. `json` is not read. Never blocks. Returns 0 or -8.
 */
KX_P2P_API int kx_p2p_agent_stop_port_mapping(kx_p2p_session_handle handle, const char* json);

/**
 * Fills at most `info->size` bytes of the record. The earlier generation ignores `size`, writes only the three protocol
 * fields, and writes `first_kind` only once a path has succeeded.
 *
 * Blocks briefly. Returns 0; -6 for a negative size; -23 for a stopped session or a null record (-1 from the earlier
 * generation); -8.
 */
KX_P2P_API int kx_p2p_agent_status(kx_p2p_session_handle handle, kx_p2p_agent_status_info* info);

/**
 * kx_p2p_agent_start_connect() without a session, with the same keys; "id" is required.
 *
 * Blocks likewise. Returns the same results, -3 for bad JSON, -31 or -33 for a bad id, and -23 while the library is not
 * running.
 */
KX_P2P_API int kx_p2p_agent_check_device_online(const char* json);

/**
 * Drops the current generation's signalling connections and subscriptions; calls that wait for a device's state return
 * -23. Open tunnels go on, but a session needs kx_p2p_agent_start_connect() again before it can open new ones, and
 * registered ids need kx_p2p_register_id() again.
 *
 * Waits briefly, except in a callback. Returns 0.
 */
KX_P2P_API int kx_p2p_agent_enter_background(void);

/** As kx_p2p_agent_enter_background(); call it when the machine has moved to another network. */
KX_P2P_API int kx_p2p_agent_network_status_changed(void);

/** Returns the name of a code as a static text, or "unknown_error". May be called at any time; never blocks. */
KX_P2P_API const char* kx_p2p_agent_error_code_message(int code);

/**
 * Sets the level of the earlier generation's log from "level"; an unknown name changes nothing. May be called at any
 * time; never blocks. Returns 0, or -3 for bad JSON.
 */
KX_P2P_API int kx_p2p_agent_set_log_level(const char* json);

/**
 * Switches the copy of the logs that goes to the debugger output on Windows (on at first, and written only while a
 * debugger is attached, since without one the system waits for whichever process watches that output) and to standard
 * error elsewhere (off at first). May be called at any time; never blocks.
 */
KX_P2P_API void kx_p2p_enable_console_log(bool enable);

/**
 * Replaces the devices whose states go to the status callback with "ids", an array of 18-character ids; a text without
 * such an id changes nothing. States that are already known are reported on the calling thread before this returns.
 * Ids given before init are watched from init on. Once uninit has begun it does nothing. Never blocks.
 */
KX_P2P_API void kx_p2p_register_id(const char* json);

/**
 * Sets the mobile operator's PLMN code that punch requests carry; null clears it. May be called at any time; never
 * blocks. Returns 0.
 */
KX_P2P_API int kx_p2p_set_operator_plmn(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* KXP2PLIBRARY_H */

/* Maps a local port to a service on a device, and keeps it mapped until Enter is pressed. */
#include <KXP2PLibrary.h>
#include <stdio.h>

static const char* path_name(int kind) {
    return kind == kx_p2p_kind_relay ? "a relay" : "a punched path";
}

/* Only the current generation reports events. */
static void on_event(const kx_p2p_agent_event* event) {
    if (event->text) {
        printf("the device was not woken: %s\n", event->text);
    } else if (event->kind == kx_p2p_kind_punched || event->kind == kx_p2p_kind_relay) {
        printf("the connection from port %d is on %s\n", event->port, path_name(event->kind));
    }
    fflush(stdout);
}

static int map_port(const char* id, const char* service, const char* port) {
    char device[256];
    char mapping[256];
    snprintf(device, sizeof device, "{\"id\": \"%s\"}", id);
    snprintf(mapping, sizeof mapping, "{\"protocol\": \"%s\", \"local_port\": %s}", service, port);

    const kx_p2p_agent_session_param param = {.json = device, .event_callback = on_event};
    const kx_p2p_session_handle session = kx_p2p_agent_create_session_v1(&param);
    if (!session) return kx_p2p_id_err;

    int result = kx_p2p_agent_start_connect(session, device);
    if (result == kx_p2p_success || result == kx_p2p_id_sleep_online) {
        result = kx_p2p_agent_start_port_mapping(session, mapping);
    }
    if (result == kx_p2p_success) {
        kx_p2p_agent_status_info status = {.size = sizeof status};
        kx_p2p_agent_status(session, &status);
        printf("127.0.0.1:%s leads to %s on %s, reached over %s\n", port, service, id, path_name(status.first_kind));
        fflush(stdout);
        getchar();
    }
    kx_p2p_agent_destroy_session(session);
    return result;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: map_port <router> <device id> <service> <local port>\n");
        return 2;
    }

    /* The logs and the cache files go to the working directory. */
    char configuration[512];
    snprintf(configuration, sizeof configuration, "{\"kx iot router\": \"%s\", \"log_name\": \"./p2p.log\"}", argv[1]);
    int result = kx_p2p_agent_init(configuration);
    if (result == kx_p2p_success) result = map_port(argv[2], argv[3], argv[4]);
    /* The sessions for an id that begins with "qd" try the two generations in turn, and only one knows the device. */
    if (result == kx_p2p_id_offline) result = map_port(argv[2], argv[3], argv[4]);
    kx_p2p_agent_uninit(NULL);

    if (result != kx_p2p_success) fprintf(stderr, "map_port: %s\n", kx_p2p_agent_error_code_message(result));
    return result == kx_p2p_success ? 0 : 1;
}

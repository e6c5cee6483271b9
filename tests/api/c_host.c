/* A host written in C: runs the library's life in the directory that it is given, and reads the logs back. */
#include <stdio.h>
#include <string.h>

#include "KXP2PLibrary.h"

static int fail(const char* what) {
    fprintf(stderr, "failed: %s\n", what);
    return 1;
}

/* Whether every line of the file is a record, and one of them has this tag and holds this text. */
static bool has_record(const char* path, const char* wanted_tag, const char* wanted_text) {
    FILE* file = fopen(path, "rb");
    bool found = false;
    bool well_formed = file != NULL;
    char line[1024];
    while (well_formed && fgets(line, sizeof line, file) != NULL) {
        char tag[32] = "";
        int text = 0;
        const int fields = sscanf(line, "[%*4d-%*2d-%*2d %*2d:%*2d:%*2d.%*3d] [%31s %*d %*d] [%*5c] %n", tag, &text);
        const char* end = strchr(line, '\r');
        well_formed = fields == 1 && text > 0 && end != NULL && strcmp(end, "\r\n") == 0;
        found = found || (strcmp(tag, wanted_tag) == 0 && strstr(line + text, wanted_text) != NULL);
    }
    if (file != NULL) fclose(file);
    return found && well_formed;
}

int main(int argc, char** argv) {
    char config[1024];
    char earlier_log[512];
    char current_log[512];
    if (argc != 2) return fail("usage: c_host DIRECTORY");
    snprintf(config, sizeof config, "{\"log_name\": \"%s/p2p.log\"}", argv[1]);
    snprintf(earlier_log, sizeof earlier_log, "%s/p2p_v0.log", argv[1]);
    snprintf(current_log, sizeof current_log, "%s/p2p_v1.log", argv[1]);
    remove(earlier_log);
    remove(current_log);

    if (kx_p2p_agent_init(config) != kx_p2p_success) return fail("init");
    if (kx_p2p_agent_uninit(NULL) != kx_p2p_success) return fail("uninit");

    if (!has_record(current_log, "sdk-none",
                    "<kx_p2p_agent_init_v1> kx_p2p_success, version:2026-01-28 14:33:00 2.2.1, router_size:2\r")) {
        return fail("the record of init");
    }
    if (!has_record(current_log, "sdk-none", "<kx_p2p_agent_uninit> success\r")) return fail("the record of uninit");
    if (!has_record(earlier_log, "v0", "<client_manager_iot> stop CALL_BY_STOP\r")) return fail("the earlier log");
    return 0;
}

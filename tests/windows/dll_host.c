/* A host that loads the DLL by hand, uses it against the test bed, and leaves in the way that its argument names. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define CALL(name, json) ((int (*)(const char*))(void (*)(void))GetProcAddress(library, #name))(json)
#define REQUIRE(condition) ((condition) ? (void)0 : (fprintf(stderr, "failed: %s\n", #condition), exit(1)))

/* A drive letter, backslashes, and a letter that no Western code page has. */
static const char* const configuration =
    "{\"kx iot router\": \"router.test\", \"log_name\": \"C:\\\\logs\\\\\\u0416\\\\p2p.log\"}";
static const char* const device = "{\"id\": \"wva-relay\"}";

static HMODULE library;
static volatile LONG init_records;

/* Without a debugger, the debugger output is raised as an exception whose second value is the text. */
static LONG CALLBACK watch_debug_output(EXCEPTION_POINTERS* raised) {
    const EXCEPTION_RECORD* record = raised->ExceptionRecord;
    if (record->ExceptionCode == (DWORD)DBG_PRINTEXCEPTION_C &&
        strstr((const char*)record->ExceptionInformation[1], "<kx_p2p_agent_init_v1> kx_p2p_success")) {
        InterlockedIncrement(&init_records);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

/* The thread that used the library ends after the unloading, which is when its thread-local storage is cleaned up. */
static DWORD WINAPI use_library(void* argument) {
    const char* way = argument;
    library = LoadLibraryW(L"KXP2PLibrary_test.dll");
    REQUIRE(library != NULL);
    REQUIRE(CALL(kx_p2p_agent_check_device_online, device) == -23);
    if (strcmp(way, "unload-unused") != 0) {
        REQUIRE(SetEnvironmentVariableW(L"VTSSLKEYLOGFILE", L"C:\\logs\\\x416\\keys"));
        REQUIRE(CALL(kx_p2p_agent_init, configuration) == 0);
        REQUIRE(CALL(kx_p2p_agent_check_device_online, device) == 0);
    }
    if (strcmp(way, "unload") == 0) {
        REQUIRE(CALL(kx_p2p_agent_uninit, NULL) == 0);
        REQUIRE(init_records == 1);
    }
    if (strncmp(way, "unload", strlen("unload")) == 0) REQUIRE(FreeLibrary(library));
    return 0;
}

int main(int argc, char** argv) {
    REQUIRE(argc == 2);
    AddVectoredExceptionHandler(TRUE, watch_debug_output);
    WaitForSingleObject(CreateThread(NULL, 0, use_library, argv[1], 0, NULL), INFINITE);

    /* Long enough for the timers of a library that is still running to fire. */
    if (strcmp(argv[1], "unload-running") == 0) Sleep(1500);
    if (strcmp(argv[1], "exit-through-plugin") == 0) REQUIRE(LoadLibraryW(L"kx_plugin.dll") != NULL);
    return 0;
}

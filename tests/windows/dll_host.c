/* A host that loads the DLL by hand, uses it against the test bed, and leaves in the way that its argument names. */
#include <stdint.h>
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

/* Were there debugger output without a debugger, it would be raised as an exception whose second value is the text. */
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
        /* Without a debugger there is none: the session's monitor, which may be anyone's, would hold the library. */
        REQUIRE(init_records == 0);
    }
    if (strncmp(way, "unload", strlen("unload")) == 0) REQUIRE(FreeLibrary(library));
    return 0;
}

typedef uintptr_t session_handle;
#define FUNCTION(type, name) ((type)(void (*)(void))GetProcAddress(library, #name))
#define SESSION_CALL(name, handle, json) FUNCTION(int (*)(session_handle, const char*), name)(handle, json)

/* Fails unless the call returns `expected` within `most` milliseconds. */
#define WITHIN(most, expected, call)                                 \
    do {                                                             \
        const ULONGLONG started = GetTickCount64();                  \
        const int result = (call);                                   \
        const ULONGLONG took = GetTickCount64() - started;           \
        fprintf(stderr, "%s: %d in %llu ms\n", #call, result, took); \
        REQUIRE(result == (expected) && took <= (most));             \
    } while (0)

/* Another process of the session in the way of the debugger output: it makes the monitor's objects and never says
 * that it is ready for more, and it may also hold the mutex that every writer takes first. */
static void stand_in_the_way(const char* how) {
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, L"kx_in_the_way");
    REQUIRE(CreateEventW(NULL, FALSE, FALSE, L"DBWIN_BUFFER_READY") != NULL);
    REQUIRE(CreateEventW(NULL, FALSE, FALSE, L"DBWIN_DATA_READY") != NULL);
    REQUIRE(CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER") != NULL);
    if (strcmp(how, "hold-mutex") == 0) REQUIRE(CreateMutexW(NULL, TRUE, L"DBWinMutex") != NULL);
    SetEvent(ready);
    Sleep(INFINITE);
}

/* Starts this program as `how` beside itself, and returns once it is in the way. */
static HANDLE start_in_the_way(const char* how) {
    wchar_t self[MAX_PATH];
    wchar_t command[MAX_PATH + 32];
    STARTUPINFOW start = {.cb = sizeof start};
    PROCESS_INFORMATION started;
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, L"kx_in_the_way");
    REQUIRE(GetModuleFileNameW(NULL, self, MAX_PATH) < MAX_PATH);
    _snwprintf(command, sizeof command / sizeof *command, L"\"%ls\" %hs", self, how);
    REQUIRE(CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &start, &started));
    REQUIRE(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0);
    CloseHandle(started.hThread);
    return started.hProcess;
}

/* Init, a mapping and uninit each take their usual time, whatever stands in the way of the debugger output. */
static void map_beside(const char* how) {
    const HANDLE other = start_in_the_way(how);
    session_handle session;
    library = LoadLibraryW(L"KXP2PLibrary_test.dll");
    REQUIRE(library != NULL);
    WITHIN(5000, 0, CALL(kx_p2p_agent_init, configuration));
    session = FUNCTION(session_handle(*)(const char*), kx_p2p_agent_create_session)(device);
    REQUIRE(session != 0);
    WITHIN(20000, 0, SESSION_CALL(kx_p2p_agent_start_connect, session, device));
    WITHIN(20000, 0,
           SESSION_CALL(kx_p2p_agent_start_port_mapping, session, "{\"protocol\": \"http\", \"local_port\": 18090}"));
    WITHIN(5000, 0, FUNCTION(int (*)(session_handle), kx_p2p_agent_destroy_session)(session));
    WITHIN(5000, 0, CALL(kx_p2p_agent_uninit, NULL));
    TerminateProcess(other, 0);
}

/* Logs enough to rotate the current generation's file of 1 MiB, which keeps one older file, three times: each JSON that
 * does not parse is one record. */
static void rotate_log(void) {
    int record;
    library = LoadLibraryW(L"KXP2PLibrary_test.dll");
    REQUIRE(library != NULL);
    REQUIRE(CALL(kx_p2p_agent_init,
                 "{\"log_name\": \"C:\\\\logs\\\\rotated\\\\p2p.log\", \"log_file_size\": 1, "
                 "\"log_file_number\": 1}") == 0);
    for (record = 0; record < 60000; ++record) {
        REQUIRE(FUNCTION(session_handle(*)(const char*), kx_p2p_agent_create_session)("{") == 0);
    }
    REQUIRE(CALL(kx_p2p_agent_uninit, NULL) == 0);
}

/* Logs to `path`, from the current directory C:\logs\paths. */
static void log_at(const char* path) {
    char logged_at[512] = "{\"log_name\": \"";
    size_t size = strlen(logged_at);
    for (; *path != '\0' && size + 4 < sizeof logged_at; ++path) {
        if (*path == '\\') logged_at[size++] = '\\';
        logged_at[size++] = *path;
    }
    REQUIRE(*path == '\0');
    strcpy(logged_at + size, "\"}");
    REQUIRE(SetCurrentDirectoryW(L"C:\\logs\\paths"));
    library = LoadLibraryW(L"KXP2PLibrary_test.dll");
    REQUIRE(library != NULL);
    REQUIRE(CALL(kx_p2p_agent_init, logged_at) == 0);
    REQUIRE(CALL(kx_p2p_agent_uninit, NULL) == 0);
}

int main(int argc, char** argv) {
    REQUIRE(argc == 2 || (argc == 3 && strcmp(argv[1], "log-at") == 0));
    if (strcmp(argv[1], "hold-mutex") == 0 || strcmp(argv[1], "silent-monitor") == 0) stand_in_the_way(argv[1]);
    if (strcmp(argv[1], "rotate") == 0) {
        rotate_log();
        return 0;
    }
    if (strcmp(argv[1], "log-at") == 0 && argc == 3) {
        log_at(argv[2]);
        return 0;
    }
    if (strncmp(argv[1], "beside-", strlen("beside-")) == 0) {
        map_beside(argv[1] + strlen("beside-"));
        return 0;
    }
    AddVectoredExceptionHandler(TRUE, watch_debug_output);
    WaitForSingleObject(CreateThread(NULL, 0, use_library, argv[1], 0, NULL), INFINITE);

    /* Long enough for the timers of a library that is still running to fire. */
    if (strcmp(argv[1], "unload-running") == 0) Sleep(1500);
    if (strcmp(argv[1], "exit-through-plugin") == 0) REQUIRE(LoadLibraryW(L"kx_plugin.dll") != NULL);
    return 0;
}

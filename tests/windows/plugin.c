/* A DLL of the host that cleans up as the process exits, as a static destructor in it would. */
#include <windows.h>

#include "KXP2PLibrary.h"

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void* exiting) {
    (void)self;
    if (reason == DLL_PROCESS_DETACH && exiting != NULL) {
        kx_p2p_agent_check_device_online("{\"id\": \"wva-relay\"}");
        kx_p2p_agent_uninit(NULL);
    }
    return TRUE;
}

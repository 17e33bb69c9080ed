/*
 * Turns console control events into the shared quit flag, which other code polls, such as
 * load_image before each digit pair.
 */
#include <windows.h>

#include "zentrava.h"

BOOL WINAPI win32_handler(DWORD ctrl_type) {
    switch (ctrl_type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: quit.store(true); return TRUE;
        default: return FALSE;
    }
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(win32_handler, TRUE);
}

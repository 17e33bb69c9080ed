// The Windows port's translations that need no device, so that they can be checked
// alone. Only serport_win32.cpp and its checks include this; the upload never sees it.
#ifndef ZENTRAVA_SERPORT_WIN32_MAP_H
#define ZENTRAVA_SERPORT_WIN32_MAP_H

#include <windows.h>

#include <string>

#include "serport_os.h"

/// The name to open: a bare "COM<digits>" gets the "\\.\" prefix that COM10 and
/// above need; anything else is used as given. Cut at 255 characters.
std::string device_path(const char* name);

/// Puts `line` into the DCB: rate, size, parity and stop bits, and the control flags of
/// a raw line with DTR and RTS raised and no flow control. Fields it does not name
/// keep what they had.
void configure_dcb(DCB& dcb, const LineDesc& line);

/// The LINE_* bits for GetCommModemStatus's MS_* bits.
int line_state_of(DWORD modem_status);

/// The record for ClearCommError's CE_* flags.
SerPort_INFO com_status_of(DWORD errors);

#endif

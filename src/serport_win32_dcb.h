// Pieces of the Windows port that need no device, so that they can be checked alone.
// Only serport_win32.cpp and its checks include this; the upload never sees it.
#ifndef ZENTRAVA_SERPORT_WIN32_DCB_H
#define ZENTRAVA_SERPORT_WIN32_DCB_H

#include <windows.h>

#include <string>

/// The name to open: a bare "COM<digits>" gets the "\\.\" prefix that COM10 and
/// above need; anything else is used as given. Cut at 255 characters.
std::string device_path(const char* name);

/// Bytes per device call at `bitrate`: about bitrate / 1800, from 1 to 256.
unsigned io_chunk_for(int bitrate);

/// Sets the rate, the mode ("8N1": data bits 6-8, parity N/O/E, stop bits 1-2) and the
/// control flags of a raw line with DTR and RTS raised and no flow control. Fields
/// it does not name keep what they had. False when the rate or mode is not offered.
bool configure_dcb(DCB& dcb, int bitrate, const char* mode);

#endif

#pragma once

// The ODBC API: unixODBC's headers on Linux, Windows' own there. Windows' headers take their base
// types (WORD, DWORD, HWND) from windows.h without including it.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

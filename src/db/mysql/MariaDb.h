#pragma once

// MariaDB Connector/C. Its Windows headers take SOCKET and HANDLE from Windows' own without
// including them.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif
#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
// After mysql.h, whose types it uses.
#include <ma_pvio.h>

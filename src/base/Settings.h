#pragma once

#include <string>

namespace korvalo {

// What a site configures: one INI file that the program reads at start-up and never writes.
//
//   [connections]
//   lan_address = 192.168.1.10        ; design-time server of both connections, default of the Sql box
//   [sqlserver]
//   password = ...                    ; the SQL Server login's password (never shown or logged)
//   odbc_driver = /usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so
//   [mysql]
//   password = ...                    ; default text of the MySQL password box
//   charset =                         ; what the session declares; empty: the ANSI page's MySQL name
//   [text]
//   ansi_code_page = 1254
struct Settings {
    std::string lanAddress = "127.0.0.1";
    std::string sqlServerPassword;
    std::string odbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
    std::string mysqlPassword = "tavmek482";
    std::string mysqlCharset;
    int ansiCodePage = 1254;

    // $KORVALO_SETTINGS when set, else ~/.config/korvalo/korvalo.ini (XDG_CONFIG_HOME honoured).
    static std::string DefaultPath();

    // A missing file gives the defaults. An unreadable or malformed one throws Exception with a
    // message naming the file and the line; secrets never appear in it.
    static Settings Load(const std::string& path);
};

}  // namespace korvalo

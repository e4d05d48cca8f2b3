#pragma once

#include "base/Settings.h"

#include <optional>
#include <string>

namespace korvalo {

class Application;

// The site settings the window starts with, read from path, and the ANSI code page set from them.
// A file that cannot be used is shown in the exception box and the built-in defaults are taken
// instead, since the window's boxes can be edited anyway. A file that holds a password while
// other users may read it is named in one warning box, with the command that fixes it; start-up
// goes on after it.
Settings LoadSiteSettings(Application& application, const std::string& path);

// The settings the window starts with. A file named on purpose (named: by KORVALO_SETTINGS) that
// does not exist is shown in the exception box, and the window does not start (nullopt), as
// korvalo-transfer refuses it too; anything else is as LoadSiteSettings says.
std::optional<Settings> StartUpSettings(Application& application, const std::string& path, bool named);

}  // namespace korvalo

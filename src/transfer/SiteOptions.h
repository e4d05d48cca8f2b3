#pragma once

#include "db/Client.h"

namespace korvalo {

struct Settings;

// What both clients take from the site's settings, the same for the window and the command line.
// Exception for a tls or encryption word that Settings::Load would have refused.
ClientOptions ClientOptionsFor(const Settings& settings);

}  // namespace korvalo

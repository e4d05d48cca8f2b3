#include "transfer/SiteOptions.h"

#include "base/Settings.h"

namespace korvalo {

ClientOptions ClientOptionsFor(const Settings& settings) {
    ClientOptions options;
    options.odbcDriver = settings.odbcDriver;
    options.mysqlCharset = settings.mysqlCharset;
    options.lockWaitTimeoutSeconds = settings.lockWaitTimeoutSeconds;
    return options;
}

}  // namespace korvalo

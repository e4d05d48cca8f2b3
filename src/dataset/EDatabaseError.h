#pragma once

#include "base/Exception.h"

namespace korvalo {

// Field checks and posting rules of a data set.
KORVALO_DECLARE_EXCEPTION(EDatabaseError, Exception);

}  // namespace korvalo

#pragma once

#include "audit/AuditCommands.h"

namespace talvik {

// --status: where the station stands, for a monitoring system. The installed version, the last
// run's time and result, the last verification, the next scheduled run and whether signatures
// are checked; exit 0 when all is well, 1 when it needs attention (the last run failed or was
// refused, a verification found changes, signatures are not checked, the last timestamp accepted
// under a root has expired), 2 when it cannot run.
CommandOutcome StatusCommand(const std::string& settingsFile);

}  // namespace talvik

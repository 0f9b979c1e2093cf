#pragma once

// The installation's zip archives, one file pair per job: the staged archive and its options
// (StagedArchive), the temporaries' naming and record (Temporaries) and the start-up clean-up of
// recorded temporaries (TemporaryCleanup). The extraction behind the staged archive and the
// target's sums are src/install's own (Extraction, TargetSums).
#include "install/StagedArchive.h"
#include "install/Temporaries.h"
#include "install/TemporaryCleanup.h"

#pragma once

#include <string>

#include "signing/UpdateSignature.h"

namespace talvik {

// The maker's keys as the station holds them for the settings file `settingsFile`: the trust
// anchor's file, or, where none exists, a refusal when the journal shows that signed
// installations were taken here (keys that vanished were not never installed). Never throws.
TrustedKeys StationTrustedKeys(const std::string& settingsFile);

}  // namespace talvik

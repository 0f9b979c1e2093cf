#pragma once

#include <optional>
#include <string>
#include <vector>

#include "signing/TrustRoots.h"
#include "signing/UpdateSignature.h"

namespace talvik {

// The maker's keys as the station holds them for the settings file `settingsFile`: the trust
// anchor's file, or, where none exists, a refusal when the journal shows that signed
// installations were taken here (keys that vanished were not never installed). Never throws.
TrustedKeys StationTrustedKeys(const std::string& settingsFile);

// What a station that trusts a root of the maker's keys keeps beside its settings file: the roots
// after the one it was installed with that it has verified, and the last timestamp it accepted.
inline constexpr const char* kKeptRootsFileName = "updateRoots.json";
inline constexpr const char* kKeptTimestampFileName = "updateTimestamp";
std::string KeptRootsBeside(const std::string& settingsFile);
std::string KeptTimestampBeside(const std::string& settingsFile);

// The station's root of trust.
struct StationRoot {
    // A root file exists (or once did): roots, timestamps and thresholds decide, and the keys
    // file is not read.
    bool present = false;
    // Why nothing can be accepted; empty while the root can be used.
    std::string error;
    // The newest verified root: the installed one, or the last of `kept`.
    RootMetadata newest;
    // The roots after the installed one, each verified from the one before it.
    std::vector<VerifiedRoot> kept;
    // The last timestamp accepted, and its text as kept.
    std::optional<Timestamp> lastTimestamp;
};

// Reads the installed root (TrustedRootPath()), the kept roots, verified again from it since the
// state folder is not root's alone, and the last accepted timestamp. A root file that is gone
// while kept roots or the journal's "root" lines remain refuses everything. Never throws.
StationRoot StationTrustRoot(const std::string& settingsFile);

// Keeps `verified`, the roots that follow station.newest, beside the settings and makes the
// last of them the newest. False, with `error` in Russian, when they could not be written: the
// station then goes on with them until it stops.
bool KeepRoots(const std::string& settingsFile, StationRoot& station,
               std::vector<VerifiedRoot> verified, std::string& error);
// Keeps `text` as the last accepted timestamp. False, with `error`, when it could not be written.
bool KeepTimestamp(const std::string& settingsFile, StationRoot& station, const std::string& text,
                   const Timestamp& timestamp, std::string& error);

}  // namespace talvik

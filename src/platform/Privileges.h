#pragma once

#include <string>
#include <vector>

namespace talvik {

// The account a packaged station's commands run as when root starts them, and its group.
inline constexpr const char* kStationUser = "talvik-update";
inline constexpr const char* kStationGroup = "talvik";

// Makes a process started as root that account for good: its group alone, no supplementary
// groups, no way back. Nothing happens when the process is not root. False, with `why`, when
// the account does not exist or the change fails; the process is then as it was.
bool DropRootTo(const char* user, const char* group, std::string& why);

// The first of `paths` that an account other than root may change (its owner is not root, or
// its group other than root's or everyone may write it); empty when none. A path that does not
// exist counts as safe: nobody wrote it.
std::string WritableByOthersThanRoot(const std::vector<std::string>& paths);

}  // namespace talvik

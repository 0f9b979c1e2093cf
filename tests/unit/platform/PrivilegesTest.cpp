// Root's commands become the station's account for good, and refuse state others may change.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Privileges.h"
#include "support/RunAs.h"

using namespace talvik;
namespace fs = std::filesystem;

namespace {

TEST(DropRootTo, BecomesTheAccountWithItsGroupAloneAndCannotComeBack) {
    if (!CanSwitchUser()) GTEST_SKIP() << "only root can change its account";
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no account nobody:nogroup";
    // The ids are copied out because getpwnam and getgrnam return static records that a later
    // lookup may overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nogroup->gr_gid;
    // In a child of root's, which keeps its identity until the drop.
    EXPECT_TRUE(RunAs(::geteuid(), ::getegid(), [&] {
        // Root's supplementary groups must not go along.
        const gid_t rootsGroups[] = {0, gid};
        // The groups are set while the child is still root, so the check below proves that
        // DropRootTo cleared them and not that there were none.
        if (::setgroups(2, rootsGroups) != 0) return false;
        std::string why;
        if (!DropRootTo("nobody", "nogroup", why)) return false;
        gid_t groups[4];
        // A result of 0 from getgroups means no supplementary group is left. Real and effective
        // ids are both compared, and the attempts to take back uid 0 and gid 0 must fail.
        return ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid &&
               ::getgroups(4, groups) == 0 && ::setuid(0) != 0 && ::setgid(0) != 0;
    }));
    std::string why;
    // An unknown account must be reported as a failure, with the process still running as root.
    EXPECT_TRUE(RunAs(::geteuid(), ::getegid(), [&] {
        return !DropRootTo("no-such-account-here", "nogroup", why) && ::geteuid() == 0;
    }));
}

TEST(WritableByOthersThanRoot, NamesTheFirstPathAnotherAccountMayChange) {
    // The process id in the name keeps runs at the same time out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / ("talvik-priv-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string file = (folder / "f").string();
    std::ofstream(file) << "x";
    const std::string missing = (folder / "missing").string();
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool writable;
    };
    const bool root = ::geteuid() == 0;
    // Group write counts only when the group is not root's: 0664 passes with group 0 and is
    // reported with group 65534. A file of mode 0444 owned by 65534 is reported too, since its
    // owner can change the mode.
    const Case cases[] = {
        {0644, 0, 0, false}, {0664, 0, 0, false},    {0664, 0, 65534, true},
        {0646, 0, 0, true},  {0644, 65534, 0, true}, {0444, 65534, 65534, true},
    };
    for (const Case& c : cases) {
        // Without root a file cannot be given to another owner, so only rows that match the
        // process's own ids are tried.
        if (!root && (c.owner != ::geteuid() || c.group != ::getegid())) continue;
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // The mode prints in decimal, so 0644 appears as 420.
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner) + ":" +
                     std::to_string(c.group));
        // The missing path comes first in the list, yet the answer is the file or an empty string,
        // so a path that does not exist is passed over.
        EXPECT_EQ(WritableByOthersThanRoot({missing, file}), c.writable ? file : "");
    }
    fs::remove_all(folder);
}

}  // namespace

/*
 * Switches a root process to another account, and separately finds paths that accounts other than
 * root own or may write. Both judge root by the numeric id 0.
 */
#include "platform/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvik {

bool DropRootTo(const char* user, const char* group, std::string& why) {
    if (::geteuid() != 0) return true;
    const passwd* account = ::getpwnam(user);
    if (account == nullptr) {
        why = std::string("no account ") + user;
        return false;
    }
    const uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    // An unknown group is no error: the account's primary group stays in use.
    if (const struct group* named = ::getgrnam(group)) gid = named->gr_gid;
    // The user id goes last, since without root the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        why = std::string("cannot become ") + user + ": " + std::strerror(errno);
        return false;
    }
    // setuid as root changes every user id; one that could be taken back would be no change.
    if (uid != 0 && ::setuid(0) == 0) {
        why = std::string("root could be taken back after becoming ") + user;
        return false;
    }
    return true;
}

std::string WritableByOthersThanRoot(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        // With root as owner, mode 0664 passes for group 0 but is returned for another group.
        if (info.st_uid != 0 || (info.st_mode & S_IWOTH) != 0 ||
            ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)) {
            return path;
        }
    }
    return {};
}

}  // namespace talvik

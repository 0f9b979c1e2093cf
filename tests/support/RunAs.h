#pragma once

// Runs a piece of a test as another user, in a child process, for the file-permission cases that
// root cannot show itself: root passes every permission check of the file system.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>

namespace talvik {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Whether this process may take another user's identity.
inline bool CanSwitchUser() { return ::geteuid() == 0; }

// Runs `body` in a forked child as `uid`/`gid` (without supplementary groups; the identity of this
// process is kept as it is). True when the switch worked and `body` returned true; an exception is
// printed and counts as false. The child runs no destructors and shares no threads with the test.
inline bool RunAs(uid_t uid, gid_t gid, const std::function<bool()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        bool ok = (uid == ::geteuid() && gid == ::getegid()) ||
                  (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0);
        if (ok) {
            try {
                ok = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "as uid %d: %s\n", static_cast<int>(uid), e.what());
                ok = false;
            }
        }
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace talvik

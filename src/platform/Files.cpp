/*
 * Wraps the POSIX file calls the client needs: owning a descriptor, reading and writing whole
 * contents, keeping a path on one line, and asking for free space. ReplaceFileWhole ties several
 * of them together, going from WriteAll through fsync, close and rename to FlushDirectory, and
 * that order is what makes the replacement survive a crash. Failures come back as return values,
 * with errno carrying the cause where a caller needs it.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace talvik {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int FileDescriptor::Close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a file opened since under the same number.
    fd_ = -1;
    return result;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return false;
        if (done == 0) {
            errno = EIO;  // a file that takes nothing would be asked for ever
            return false;
        }
        // After a partial write the rest follows: with 10 bytes asked and 4 taken, the next call
        // starts at byte 4 with 6 left.
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool ReadAll(int fd, std::string& out, std::size_t most) {
    char buffer[65536];
    std::size_t total = 0;
    while (total < most) {
        // Never asks past `most`: for 70000 the first read asks 65536 bytes and, if it is filled,
        // the second asks 4464.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, most - total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        total += static_cast<std::size_t>(got);
    }
    return true;
}

std::string EscapeLine(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '\\') {
            // Doubling the backslash keeps a real backslash followed by "n" distinct from an
            // escaped line end.
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// `text` must not view `out`, which is cleared first. On false, `out` holds the part decoded so
// far.
bool UnescapeLine(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        if (text[i] == '\\') {
            out += '\\';
        } else if (text[i] == 'n') {
            out += '\n';
        } else {
            return false;
        }
    }
    return true;
}

void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void FlushDirectory(const std::string& path) {
    const FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
}

bool ReplaceFileWhole(const std::string& path, std::string_view content, unsigned mode) {
    const std::size_t slash = path.rfind('/');
    // The folder to flush later: "a.txt" gives ".", "/a.txt" gives "/", and "/etc/a.txt" gives
    // "/etc".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string partial = path + ".partial";
    // O_TRUNC empties a leftover from an interrupted run, and O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                             static_cast<mode_t>(mode)));
    bool written = fd.get() >= 0 && WriteAll(fd.get(), content.data(), content.size()) &&
                   ::fsync(fd.get()) == 0;
    // Saved at once, because the close and unlink below may overwrite errno. A close error counts
    // only if nothing failed earlier, so the first cause is reported.
    int error = errno;
    if (fd.Close() != 0 && written) {
        written = false;
        error = errno;
    }
    // Renaming comes after the fsync, or a crash could leave the new name on a file whose data
    // never reached the disk.
    if (written && ::rename(partial.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(partial.c_str());
        errno = error;
        return false;
    }
    FlushDirectory(folder);
    return true;
}

namespace {

std::optional<std::uint64_t> Available(const struct statvfs& info) {
    if (info.f_blocks == 0) return std::nullopt;
    // Widened before multiplying so the product is computed in 64 bits: 2,000,000 blocks of 4096
    // bytes give 8,192,000,000, beyond 32 bits.
    return std::uint64_t{info.f_bavail} * info.f_frsize;
}

}  // namespace

std::optional<std::uint64_t> FreeBytesAt(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return Available(info);
}

std::optional<std::uint64_t> FreeBytesOf(int fd) {
    struct statvfs info {};
    if (::fstatvfs(fd, &info) != 0) return std::nullopt;
    return Available(info);
}

}  // namespace talvik

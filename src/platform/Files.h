#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace talvik {

// Owns a file descriptor (or none, -1) and closes it when it goes.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Close(); }

    int get() const { return fd_; }
    // Closes it now, for a caller that must know whether the file's data arrived: some file
    // systems report a failed write only here. 0 when none was open.
    int Close();

  private:
    int fd_ = -1;
};

// Writes all `size` bytes, again after an interrupted or partial write. False, with errno set,
// when the file takes no more.
bool WriteAll(int fd, const void* data, std::size_t size);

// Appends to `out` what `fd` holds from its position to its end, but at most `most` bytes. False
// when a read fails; `out` then ends with what was read before.
bool ReadAll(int fd, std::string& out, std::size_t most = std::numeric_limits<std::size_t>::max());

// A path kept as one line of a record: "\" and a line end written as "\\" and "\n".
std::string EscapeLine(std::string_view path);
// False when `text` is no line EscapeLine writes.
bool UnescapeLine(std::string_view text, std::string& out);

// Replaces the file at `path` with `content` so that a crash leaves either the old file or the
// new one whole: written beside it under a name of its own, flushed, renamed over it and the
// rename flushed. A file made anew gets `mode` (less the umask). False, with errno set, when it
// could not be written; the old file then stays.
bool ReplaceFileWhole(const std::string& path, std::string_view content, unsigned mode);

// Flushes the directory `path`, so that the names made, renamed or removed in it outlast a crash
// of the system. Best effort: a directory that cannot be opened is passed over.
void FlushDirectory(const std::string& path);

// Raises the soft limit of open files to the hard one: a run holds descriptors for every file it
// has staged until its commit. Best effort.
void RaiseOpenFileLimit();

// Bytes an unprivileged writer may still put on the file system that holds `path` (or the open
// file `fd`); nothing when it cannot be told (no such path, or a file system that reports no
// size).
std::optional<std::uint64_t> FreeBytesAt(const std::string& path);
std::optional<std::uint64_t> FreeBytesOf(int fd);

}  // namespace talvik

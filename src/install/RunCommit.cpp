/*
 * Keeps a record of a run's renames so that they can be completed after a kill. PutRunInPlace
 * gathers the moves of the staged files, has WriteCommitRecord store them and only then lets the
 * files rename; after a kill, ReadCommitRecord gives the record back and FinishMoves makes the
 * renames still missing. The file system itself holds the progress: a temporary that is gone
 * counts as moved, so the record is not rewritten along the way. The text is parsed strictly, and
 * a record that does not fit the form is refused whole.
 */
#include "install/RunCommit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include "install/RealPath.h"
#include "install/Temporaries.h"
#include "install/ZipArchive.h"
#include "platform/FailureText.h"
#include "platform/Files.h"

namespace talvik {

namespace {

constexpr std::string_view kHeader = "talvik-commit 1";
// A record beyond this is not one of ours.
constexpr std::size_t kMostRecordBytes = std::size_t{64} << 20;

[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    // Copied first, since building the message may change errno.
    const int error = errno;
    throw CommitError(FileFailureText(error, what + " " + path + ": " + std::strerror(error)));
}

// The part before the last slash: "/srv/app/x" gives "/srv/app", and "/x" gives "/" rather than an
// empty string.
std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Converting back and comparing leaves one spelling per number: "7" and "-1" pass, while "007" and
// "-0" parse but are refused. An overflowing number fails in from_chars.
bool ParseVersion(std::string_view text, std::int32_t& value) {
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && next == text.data() + text.size() &&
           std::to_string(value) == text;
}

// The record lies beside the settings, where others than the installer may write: a move it
// names must be one of ours, a staged file beside its destination below the installation.
void RefuseForeignMove(const StagedMove& move, const std::string& realRoot) {
    const std::string folder = Folder(move.destination);
    // The root folder is itself the slash, so nothing more is skipped: "/x" and "/srv/x" both give
    // "x".
    const std::string name = move.destination.substr(folder.size() + (folder == "/" ? 0 : 1));
    // The folder is resolved, not the destination, which may not exist yet.
    const std::optional<std::string> realFolder = RealPath(folder);
    // The folders are compared as written, so resolving the destination's folder covers the
    // temporary too.
    if (Folder(move.temporary) != folder ||
        !IsTemporaryName(move.temporary.substr(move.temporary.rfind('/') + 1)) || name.empty() ||
        name == "." || name == ".." || !realFolder || !IsWithin(*realFolder, realRoot)) {
        throw CommitError("не перемещение этой установки: " + move.temporary + " → " +
                          move.destination);
    }
}

}  // namespace

std::string CommitRecordBeside(const std::string& settingsFile) { return settingsFile + ".commit"; }

void WriteCommitRecord(const std::string& path, const CommitRecord& record) {
    std::string text = std::string(kHeader) + "\nfrom " + std::to_string(record.from) + "\nto " +
                       std::to_string(record.to) + "\n";
    for (const StagedMove& move : record.moves) {
        // Escaping keeps a path that holds a line end on one line, which the line-by-line reader
        // relies on.
        text +=
            "move " + EscapeLine(move.temporary) + "\ninto " + EscapeLine(move.destination) + "\n";
    }
    // Written whole beside it first: a kill never leaves half a record to be acted on.
    const std::string partial = path + ".partial";
    // O_TRUNC lets a partial file left by a kill be overwritten, and O_NOFOLLOW makes the open
    // fail when that name is a symbolic link.
    FileDescriptor fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660));
    if (fd.get() < 0) FailErrno("cannot create", partial);
    if (!WriteAll(fd.get(), text.data(), text.size())) FailErrno("cannot write", partial);
    // The contents are flushed before the rename, or a crash could leave the final name on an
    // incomplete record.
    if (::fsync(fd.get()) != 0) FailErrno("cannot flush", partial);
    if (fd.Close() != 0) FailErrno("cannot write", partial);
    if (::rename(partial.c_str(), path.c_str()) != 0) FailErrno("cannot write", path);
    // The rename changes the folder, so the folder is flushed as well before a caller goes on to
    // replace files.
    FlushDirectory(Folder(path));
}

std::optional<CommitRecord> ReadCommitRecord(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        // Only a missing file means that there is no record; any other failure must not pass for
        // that, or unfinished moves would be forgotten.
        if (errno == ENOENT) return std::nullopt;
        FailErrno("cannot read", path);
    }
    std::string text;
    // One byte more than allowed is asked for, so that a record of exactly the limit can be told
    // from a larger one.
    if (!ReadAll(fd.get(), text, kMostRecordBytes + 1)) FailErrno("cannot read", path);
    if (text.size() > kMostRecordBytes) throw CommitError("too large: " + path);

    CommitRecord record;
    std::string_view rest = text;
    std::size_t lineNumber = 0;
    // Takes one line off `rest` and gives what follows the prefix. A last line without its line
    // end fails, so a cut-off record is refused. The value is a view into `text`.
    const auto next = [&](std::string_view prefix, std::string_view& value) {
        ++lineNumber;
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos || !rest.starts_with(prefix)) return false;
        value = rest.substr(prefix.size(), end - prefix.size());
        rest.remove_prefix(end + 1);
        return true;
    };
    const auto bad = [&] {
        return CommitError(path + ", line " + std::to_string(lineNumber) + ": not understood");
    };
    std::string_view value;
    // The rest of the header line must be empty: "talvik-commit 12" leaves "2" and is refused.
    if (!next(kHeader, value) || !value.empty()) throw bad();
    if (!next("from ", value) || !ParseVersion(value, record.from)) throw bad();
    if (!next("to ", value) || !ParseVersion(value, record.to)) throw bad();
    // Moves come in pairs until the text ends; a record without any is valid.
    while (!rest.empty()) {
        StagedMove move;
        if (!next("move ", value) || !UnescapeLine(value, move.temporary)) throw bad();
        if (!next("into ", value) || !UnescapeLine(value, move.destination)) throw bad();
        if (!move.temporary.starts_with('/') || !move.destination.starts_with('/')) throw bad();
        record.moves.push_back(std::move(move));
    }
    return record;
}

bool RemoveCommitRecord(const std::string& path) {
    // A record that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    FlushDirectory(Folder(path));
    return true;
}

void PutRunInPlace(const std::vector<StagedFile*>& files, const std::string& recordPath,
                   std::int32_t from, std::int32_t to) {
    CommitRecord record{from, to, {}};
    try {
        // Nothing is renamed in this loop, so an error here leaves `replaced` empty.
        for (StagedFile* file : files) {
            file->FlushStaging();
            for (StagedMove& move : file->Moves()) record.moves.push_back(std::move(move));
        }
    } catch (const EZipError& e) {
        throw CommitError(e.what());
    }
    WriteCommitRecord(recordPath, record);
    try {
        for (StagedFile* file : files) file->PutInPlace();
    } catch (const EZipError& e) {
        CommitError error(e.what());
        // A staged file that is gone was renamed.
        for (const StagedMove& move : record.moves) {
            struct stat info {};
            // Only ENOENT proves the rename; a temporary that cannot be examined for another
            // reason is not listed. If the third of three renames fails, the first two temporaries
            // are gone and their destinations are named.
            if (::lstat(move.temporary.c_str(), &info) != 0 && errno == ENOENT) {
                error.replaced.push_back(move.destination);
            }
        }
        throw error;
    }
}

std::size_t FinishMoves(const CommitRecord& record, const std::string& directory) {
    // Resolved once, because RefuseForeignMove compares resolved folders with it.
    const std::optional<std::string> realRoot =
        directory.empty() ? std::nullopt : RealPath(directory);
    if (!realRoot) throw CommitError("директория не существует: " + directory);
    // Every move is checked before the first is made: a record that is not ours moves nothing.
    for (const StagedMove& move : record.moves) RefuseForeignMove(move, *realRoot);
    std::size_t made = 0;
    std::set<std::string> folders;
    for (const StagedMove& move : record.moves) {
        struct stat info {};
        if (::lstat(move.temporary.c_str(), &info) != 0) {
            // Moved before the kill. Skipping it lets the same record be run again after a failure
            // partway, and it is not counted in the result.
            if (errno == ENOENT) continue;
            FailErrno("cannot examine", move.temporary);
        }
        if (ZipArchive::FileSystemCallsForTesting().rename(
                AT_FDCWD, move.temporary.c_str(), AT_FDCWD, move.destination.c_str()) != 0) {
            FailErrno("cannot put in place", move.destination);
        }
        // A set, so a folder that received many files is flushed once, after all the renames.
        folders.insert(Folder(move.destination));
        ++made;
    }
    for (const std::string& folder : folders) FlushDirectory(folder);
    return made;
}

}  // namespace talvik

#pragma once

// An installation killed with SIGKILL at a chosen moment: a child process installs an archive of
// several large files over an existing installation with the real InstallFile, the parent kills
// it, and then every file must hold either its old or its new contents.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZipBuilder.h"
#include "audit/InterruptedCommit.h"
#include "install/FileMd5.h"
#include "install/Installer.h"
#include "install/RunCommit.h"
#include "install/ZipArchive.h"
#include "platform/Md5.h"
#include "settings/Settings.h"

namespace talvik {

class CrashInstall {
  public:
    struct File {
        std::string path;    // relative to the installation directory
        std::string oldMd5;  // empty: the file is new with this archive
        std::string newMd5;
    };

    struct Outcome {
        int oldFiles = 0;  // files found with their old contents (or absent, when new)
        int newFiles = 0;
        int damaged = 0;      // neither old nor new: truncated, mixed, or missing
        int temporaries = 0;  // our temporaries below the installation directory
        bool Consistent() const { return damaged == 0; }
    };

    // Where a kill landed. Only a kill while installing tests anything.
    enum class Ending {
        Finished,
        KilledBeforeInstalling,
        KilledWhileInstalling,
        KilledWhileCommitting,  // a version's files: between its first and its last rename
        KilledAfterwards
    };

    // `files` files of `fileBytes` random bytes each under "data/", all present in their old
    // version, and one more that only the archive brings. The installation keeps its record of
    // temporaries in `record` (by default beside the directory).
    CrashInstall(std::filesystem::path directory, int files, std::size_t fileBytes,
                 std::uint64_t seed = 1, std::filesystem::path record = {})
        : directory_(std::move(directory)),
          record_(record.empty() ? std::filesystem::path(directory_.string() + ".temporaries")
                                 : std::move(record)) {
        std::mt19937_64 random(seed);
        ZipBuilder archive;
        for (int i = 0; i <= files; ++i) {
            const bool isNew = i == files;
            const std::string name = isNew ? "added.bin" : "f" + std::to_string(i) + ".bin";
            std::string oldContents = isNew ? std::string() : RandomBytes(random, fileBytes);
            const std::string newContents = RandomBytes(random, fileBytes);
            // Both kinds of entry: stored ones are copied, deflated ones inflated.
            const ZipBuilder::Method method =
                i % 2 ? ZipBuilder::Method::Store : ZipBuilder::Method::Deflate;
            archive.File(name, newContents, method);
            fileArchives_.push_back(ZipBuilder().File(name, newContents, method).Build());
            files_.push_back({"data/" + name, isNew ? "" : Md5(oldContents), Md5(newContents)});
            oldContents_.push_back(std::move(oldContents));
        }
        archive_ = archive.Build();
    }

    const std::vector<File>& files() const { return files_; }
    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& record() const { return record_; }

    // The settings beside which a version's commit keeps its record, journal and backups.
    std::string settings() const { return directory_.string() + ".ini"; }

    // The installation as it was before the archive: the old files and nothing else.
    void Reset() const {
        std::filesystem::remove_all(directory_);
        std::filesystem::remove(record_);
        std::filesystem::remove(settings());
        std::filesystem::remove(CommitRecordBeside(settings()));
        std::filesystem::create_directories(directory_ / "data");
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (files_[i].oldMd5.empty()) continue;
            std::ofstream out(directory_ / files_[i].path, std::ios::binary);
            out.write(oldContents_[i].data(), static_cast<std::streamsize>(oldContents_[i].size()));
            if (!out) throw std::runtime_error("cannot write " + files_[i].path);
        }
    }

    // Installs in a child process and kills it after `delay` unless it has finished by then.
    Ending InstallAndKill(std::chrono::microseconds delay) const {
        return RunAndKill(delay, [this](int) {
            // As the reader thread installs: staged while it arrives, in pieces.
            ArchiveReception reception(directory_.string(), record_);
            reception.Begin("data\\f0.bin", "not the sum of any file");
            constexpr std::size_t kPiece = 256 * 1024;
            for (std::size_t at = 0; at < archive_.size(); at += kPiece) {
                reception.Write(archive_.data() + at, std::min(kPiece, archive_.size() - at));
            }
            reception.End();
            return InstallFile("data\\f0.bin", "not the sum of any file", reception) ==
                   resultUpdated;
        });
    }

    // As a run installs a version: every file from an archive of its own, staged as it arrives,
    // then all of them put in place under a commit record and the version written. In a child
    // process, killed after `delay` unless it has finished by then.
    Ending InstallVersionAndKill(std::chrono::microseconds delay) const {
        return RunAndKill(delay, [this](int marks) {
            std::vector<std::unique_ptr<StagedFile>> staged(files_.size());
            std::vector<StagedFile*> files;
            for (std::size_t i = 0; i < files_.size(); ++i) {
                std::string nameApp = files_[i].path;
                std::replace(nameApp.begin(), nameApp.end(), '/', '\\');
                ArchiveReception reception(directory_.string(), record_);
                reception.Begin(nameApp, files_[i].newMd5);
                const Bytes& archive = fileArchives_[i];
                constexpr std::size_t kPiece = 256 * 1024;
                for (std::size_t at = 0; at < archive.size(); at += kPiece) {
                    reception.Write(archive.data() + at, std::min(kPiece, archive.size() - at));
                }
                reception.End();
                if (StageFile(nameApp, files_[i].newMd5, reception, staged[i]) != resultUpdated) {
                    return false;
                }
                files.push_back(staged[i].get());
            }
            Mark(marks, 'c');
            PutRunInPlace(files, CommitRecordBeside(settings()), 41, 42);
            WriteIdVersion(settings(), 42);
            RemoveCommitRecord(CommitRecordBeside(settings()));
            return true;
        });
    }

    // What the reader thread does when it starts: a commit a kill interrupted is finished, then
    // the recorded temporaries go. False when the commit could not be finished.
    bool StartAgain() const {
        const std::optional<InterruptedCommit> interrupted =
            FinishInterruptedCommit(settings(), directory_.string());
        if (interrupted && !interrupted->finished) return false;
        ZipArchive::RemoveRecordedTemporaries(record_, directory_);
        return true;
    }

    // How long an installation (of the archive, or of the files as a version) takes when nobody
    // kills it.
    std::chrono::microseconds TimeOneInstallation(bool asVersion = false) const {
        Reset();
        const auto start = std::chrono::steady_clock::now();
        const std::chrono::microseconds never = std::chrono::hours(1);
        if ((asVersion ? InstallVersionAndKill(never) : InstallAndKill(never)) !=
            Ending::Finished) {
            throw std::runtime_error("installation hung");
        }
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    }

    Outcome Inspect() const {
        Outcome outcome;
        for (const File& file : files_) {
            const std::string path = (directory_ / file.path).string();
            const bool exists = std::filesystem::exists(path);
            if (file.oldMd5.empty() && !exists) {
                ++outcome.oldFiles;
            } else if (!file.oldMd5.empty() && FileMatchesMd5(file.oldMd5, path)) {
                ++outcome.oldFiles;
            } else if (FileMatchesMd5(file.newMd5, path)) {
                ++outcome.newFiles;
            } else {
                ++outcome.damaged;
            }
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_)) {
            if (entry.path().filename().string().starts_with(kTempFilePrefix)) {
                ++outcome.temporaries;
            }
        }
        return outcome;
    }

  private:
    // Runs `install` (told the descriptor for its marks) in a child process and kills it after
    // `delay` unless it has finished by then.
    template <typename Install>
    Ending RunAndKill(std::chrono::microseconds delay, const Install& install) const {
        // The child tells through a pipe when it begins and ends installing; a pipe's bytes
        // outlive the process that wrote them.
        int marks[2];
        if (::pipe2(marks, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            ::close(marks[0]);
            Mark(marks[1], 'b');
            bool installed = false;
            try {
                installed = install(marks[1]);
            } catch (...) {
            }
            Mark(marks[1], 'e');
            ::_exit(installed ? 0 : 1);
        }
        ::close(marks[1]);
        const auto deadline = std::chrono::steady_clock::now() + delay;
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        std::string seen;
        char mark = 0;
        while (::read(marks[0], &mark, 1) == 1) seen += mark;
        ::close(marks[0]);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the installation failed without being killed");
        }
        if (!WIFSIGNALED(status)) return Ending::Finished;
        if (seen.empty()) return Ending::KilledBeforeInstalling;
        if (seen == "b") return Ending::KilledWhileInstalling;
        return seen == "bc" ? Ending::KilledWhileCommitting : Ending::KilledAfterwards;
    }

    static void Mark(int fd, char mark) {
        [[maybe_unused]] const auto written = ::write(fd, &mark, 1);
    }
    static std::string RandomBytes(std::mt19937_64& random, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
        }
        return bytes;
    }
    static std::string Md5(const std::string& bytes) {
        return Md5OfBytes(bytes.data(), bytes.size());
    }

    std::filesystem::path directory_;
    std::filesystem::path record_;
    std::vector<File> files_;
    std::vector<std::string> oldContents_;
    Bytes archive_;
    std::vector<Bytes> fileArchives_;  // each file alone, as a run receives it
};

}  // namespace talvik

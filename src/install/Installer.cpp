#include "install/Installer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "install/BlockPipe.h"
#include "install/Extraction.h"
#include "install/FileMd5.h"
#include "install/RealPath.h"
#include "install/ZipArchive.h"
#include "platform/FailureText.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"

namespace talvik {

std::map<resultUpdate, std::string> resultMessages;

void FillResultMessages() {
    if (!resultMessages.empty()) return;
    resultMessages = {
        {resultAlreadyUpdated, "Уже обновлено"},
        {resultUpdated, "Успешно обновлено"},
        {resultError, "Ошибка обновления"},
        {resultNoDirectory, "Ошибка обновления; директория не существует"},
    };
}

namespace {

// Why an installation is refused before any archive is opened.
class InstallRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::vector<std::string_view> SplitNameApp(std::string_view nameApp) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t separator = nameApp.find_first_of("\\/");
        parts.push_back(nameApp.substr(0, separator));
        if (separator == std::string_view::npos) return parts;
        nameApp.remove_prefix(separator + 1);
    }
}

// nameApp comes from the server; it must name a file below the installation directory.
void RefuseUnsafeNameApp(std::string_view nameApp, const std::vector<std::string_view>& parts) {
    if (nameApp.empty()) throw InstallRefused("empty nameApp");
    if (nameApp.front() == '\\' || nameApp.front() == '/' ||
        nameApp.find('\0') != std::string_view::npos ||
        std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".."; })) {
        throw InstallRefused("nameApp outside the installation directory: " + std::string(nameApp));
    }
    if (parts.back().empty()) {
        throw InstallRefused("nameApp names no file: " + std::string(nameApp));
    }
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    const int error = errno;
    return FileFailureText(error, what + " " + path + ": " + std::strerror(error));
}

// Where the target of nameApp really lies once symbolic links are followed.
struct Target {
    std::string directory;                   // real path of nameApp's folder levels
    std::vector<std::string> missingLevels;  // levels to create first, top down
    std::string ownPath;                     // the target's path in `directory`
    std::string file;                        // the file it leads to: ownPath unless a link
};

// Follows a chain of links from the target's own path. A link that points at nothing yet leads to
// where the file is to be: an update brings the file the link stands for.
std::string FollowFileLinks(const std::string& ownPath, const std::string& realRoot) {
    constexpr int kMostLinks = 40;  // the kernel's own bound
    std::string path = ownPath;
    for (int links = 0;; ++links) {
        struct stat info {};
        const bool exists = ::lstat(path.c_str(), &info) == 0;
        if (!exists && errno != ENOENT) throw InstallRefused(ErrnoText("cannot examine", path));
        if (!exists || !S_ISLNK(info.st_mode)) break;
        if (links == kMostLinks) throw InstallRefused("too many symbolic links: " + ownPath);
        std::error_code error;
        const std::string next = std::filesystem::read_symlink(path, error).string();
        if (error) throw InstallRefused("cannot read the symbolic link " + path);
        path = next.starts_with('/') ? next : path.substr(0, path.rfind('/') + 1) + next;
    }
    if (path == ownPath) return path;

    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    const std::optional<std::string> parent =
        RealPath(path.substr(0, std::max<std::size_t>(slash, 1)));
    if (name.empty() || name == "." || name == ".." || !parent) {
        throw InstallRefused("symbolic link leads to no file: " + ownPath);
    }
    std::string file = *parent == "/" ? "/" + name : *parent + "/" + name;
    if (!IsWithin(file, realRoot) || file == realRoot) {
        throw InstallRefused("symbolic link leads outside the installation directory: " + ownPath);
    }
    return file;
}

Target Resolve(const std::string& realRoot, const std::vector<std::string_view>& parts) {
    Target target;
    std::string running = realRoot;
    bool missing = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        std::string next = running + "/" + std::string(parts[i]);
        struct stat info {};
        if (missing) {
            target.missingLevels.push_back(next);
        } else if (::lstat(next.c_str(), &info) != 0) {
            if (errno != ENOENT) throw InstallRefused(ErrnoText("cannot examine", next));
            missing = true;
            target.missingLevels.push_back(next);
        } else if (S_ISLNK(info.st_mode)) {
            const std::optional<std::string> real = RealPath(next);
            if (!real) throw InstallRefused("symbolic link leads to no directory: " + next);
            if (!IsWithin(*real, realRoot)) {
                throw InstallRefused("symbolic link leads outside the installation directory: " +
                                     next);
            }
            if (::stat(real->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                throw InstallRefused("not a directory: " + next);
            }
            next = *real;
        } else if (!S_ISDIR(info.st_mode)) {
            throw InstallRefused("not a directory: " + next);
        }
        running = std::move(next);
    }
    target.directory = running;
    target.ownPath = running + "/" + std::string(parts.back());
    target.file = missing ? target.ownPath : FollowFileLinks(target.ownPath, realRoot);
    return target;
}

// "MD5" as the sum of the staged target is checked against, or empty when it is no sum.
std::string SumToCheck(const std::string& md5) {
    if (md5.size() != 32) return {};
    std::string sum;
    for (const char c : md5) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        sum += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return sum;
}

// Reading a large old file for its sum takes as long as a good part of the extraction, so it
// runs beside it; an invalid future means the caller compares first.
std::shared_future<bool> CompareBeside(const std::string& md5, const std::string& path) {
    constexpr off_t kLargeFile = 4 << 20;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < kLargeFile) {
        return {};
    }
    try {
        return std::async(std::launch::async, FileMatchesMd5, md5, path).share();
    } catch (const std::system_error&) {
        return {};  // no thread to be had
    }
}

// The levels of nameApp that did not exist, made for its archive. Those still empty when the
// archive is done with go again: a refused archive leaves no trace.
class CreatedLevels {
  public:
    CreatedLevels() = default;
    CreatedLevels(CreatedLevels&& other) noexcept : made_(std::move(other.made_)) {
        other.made_.clear();
    }
    CreatedLevels& operator=(CreatedLevels&&) = delete;
    ~CreatedLevels() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    }

    const std::vector<std::string>& Made() const { return made_; }

    // A level that cannot be created makes the extraction fail.
    void Create(const Target& target) {
        for (const std::string& level : target.missingLevels) {
            if (::mkdir(level.c_str(), 0775) == 0) made_.push_back(level);
        }
    }

  private:
    std::vector<std::string> made_;
};

ExtractOptions StagingOptions(const Target& target, std::string_view name,
                              const std::string& temporaryRecord) {
    ExtractOptions options;
    options.target = name;
    if (target.file != target.ownPath) options.targetFile = target.file;
    options.temporaryRecord = temporaryRecord;
    return options;
}

CommitChecks ChecksFor(const std::string& md5, const std::function<bool()>& mayCommit,
                       const StagedCheck& checkStaged, const BeforeReplacing& beforeReplacing) {
    CommitChecks checks;
    checks.targetMd5 = SumToCheck(md5);
    checks.mayCommit = mayCommit;
    checks.beforeReplacing = beforeReplacing;
    if (checkStaged) {
        checks.checkStaged = [checkStaged](const std::filesystem::path& path,
                                           const ArchiveEntries& entries) {
            return checkStaged(path.string(), entries);
        };
    }
    return checks;
}

// Stages nothing itself: commits `staged` if it passes every check. `mayCommit` is asked before
// anything is replaced.
resultUpdate Commit(StagedArchive& staged, const std::string& md5,
                    const std::function<bool()>& mayCommit, const StagedCheck& checkStaged,
                    const BeforeReplacing& beforeReplacing) {
    return staged.Commit(ChecksFor(md5, mayCommit, checkStaged, beforeReplacing))
               ? resultUpdated
               : resultAlreadyUpdated;
}

// Where Install takes the archive from: bytes in memory, or an archive received in pieces.
class ArchiveSource {
  public:
    virtual ~ArchiveSource() = default;
    // Puts the archive's entry `name` in place as `target`, unless the file there already has
    // the sum `md5`. Throws or sets `failure` and gives resultError when it cannot.
    virtual resultUpdate Put(const std::string& md5, const Target& target, std::string_view name,
                             const StagedCheck& checkStaged, std::string& failure) = 0;
};

class MemorySource : public ArchiveSource {
  public:
    MemorySource(std::span<const std::uint8_t> archive, std::string temporaryRecord,
                 BeforeReplacing beforeReplacing)
        : archive_(archive),
          record_(std::move(temporaryRecord)),
          beforeReplacing_(std::move(beforeReplacing)) {}

    // The old file is summed first, or beside the staging when it is large, so that a current
    // one costs no extraction.
    resultUpdate Put(const std::string& md5, const Target& target, std::string_view name,
                     const StagedCheck& checkStaged, std::string& failure) override {
        const std::shared_future<bool> oldIsCurrent = CompareBeside(md5, target.file);
        if (!oldIsCurrent.valid()) {
            if (FileMatchesMd5(md5, target.file)) return resultAlreadyUpdated;
            return Commit(*Stage(target, name), md5, {}, checkStaged, beforeReplacing_);
        }
        resultUpdate result = resultError;
        try {
            result = Commit(
                *Stage(target, name), md5, [&] { return !oldIsCurrent.get(); }, checkStaged,
                beforeReplacing_);
        } catch (const std::exception& e) {
            failure = FileFailureText(e);
        }
        // A current old file means the archive was never needed, whatever became of it.
        return oldIsCurrent.get() ? resultAlreadyUpdated : result;
    }

  private:
    std::unique_ptr<StagedArchive> Stage(const Target& target, std::string_view name) {
        levels_.Create(target);
        auto staged = std::make_unique<StagedArchive>(target.directory,
                                                      StagingOptions(target, name, record_));
        staged->StageFromMemory(archive_.data(), archive_.size());
        return staged;
    }

    std::span<const std::uint8_t> archive_;
    std::string record_;
    BeforeReplacing beforeReplacing_;
    CreatedLevels levels_;
};

resultUpdate Install(const std::string& nameApp, const std::string& md5,
                     const std::string& directory, ArchiveSource& source,
                     const StagedCheck& checkStaged, std::string& failure) {
    try {
        const std::vector<std::string_view> parts = SplitNameApp(nameApp);
        RefuseUnsafeNameApp(nameApp, parts);
        // With no directory the target would be a path from the root of the file system.
        if (directory.empty()) return resultNoDirectory;

        const std::optional<std::string> realRoot = RealPath(directory);
        struct stat info {};
        if (!realRoot || ::stat(realRoot->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            // The sum is compared first, but no file can match below a missing directory.
            return resultNoDirectory;
        }
        return source.Put(md5, Resolve(*realRoot, parts), parts.back(), checkStaged, failure);
    } catch (const std::exception& e) {
        failure = FileFailureText(e);
        return resultError;
    } catch (...) {
        failure = "unknown error";
        return resultError;
    }
}

resultUpdate Reported(resultUpdate result, const std::string& reason, std::string* failure) {
    if (failure != nullptr) *failure = result == resultError ? reason : std::string();
    return result;
}

}  // namespace

struct ArchiveReception::State {
    enum class Mode { Waiting, Staging, Spooling, Dropping };

    State(std::string directory, std::string temporaryRecord)
        : directory(std::move(directory)),
          record(std::move(temporaryRecord)),
          most(MostArchiveBytes(this->directory)) {}

    // An archive larger than all the files it may write is no archive of ours: an answer whose
    // "FILE" never ends would otherwise hold the exchange for good. Entries cost their headers
    // beside their data; stored ones nothing more.
    static std::uint64_t MostArchiveBytes(const std::string& directory) {
        std::uint64_t output = ZipArchive::DefaultLimits().maxTotalBytes;
        struct statvfs info {};
        if (!directory.empty() && ::statvfs(directory.c_str(), &info) == 0 && info.f_blocks != 0) {
            output = std::min<std::uint64_t>(output, std::uint64_t{info.f_bavail} * info.f_frsize);
        }
        return MostArchiveFor(output);
    }

    const std::string directory;
    const std::string record;
    std::uint64_t most;
    ArchiveLimits limits;
    Mode mode = Mode::Waiting;
    std::uint64_t size = 0;
    std::string nameApp;
    std::string md5;
    std::string dropped;  // why the bytes are dropped
    std::string refusal;  // why the archive is refused: see ArchiveReception::Refusal

    // Staging while the bytes arrive.
    std::atomic<std::uint64_t> targetWritten{0};
    std::chrono::steady_clock::time_point passed;
    Target target;
    std::string name;
    CreatedLevels levels;
    std::unique_ptr<StagedArchive> staged;
    std::unique_ptr<BlockPipe> pipe;
    std::thread stager;
    std::string stageFailure;  // the stager's until it is joined
    std::mutex stagingLock;
    std::condition_variable stagingChanged;
    bool stagingEnded = false;  // under stagingLock
    std::string stageRefusal;   // likewise, or until the pipe refuses the writer

    // Kept until the name is known.
    FileDescriptor spool;

    void Stage() {
        pthread_setname_np(pthread_self(), "ArchiveStager");
        try {
            staged->StageFromStream([this] { return pipe->Next(); });
        } catch (const EZipRefused& e) {
            stageRefusal = e.what();
            stageFailure = e.what();
        } catch (const std::exception& e) {
            stageFailure = FileFailureText(e);
        } catch (...) {
            stageFailure = "unknown error";
        }
        pipe->StopReading();
        {
            std::lock_guard<std::mutex> guard(stagingLock);
            stagingEnded = true;
        }
        stagingChanged.notify_all();
    }

    // `meanwhile`, when given, is called every kPassInterval until the stager has ended.
    void JoinStager(bool complete, const std::function<void()>& meanwhile = {}) {
        if (!stager.joinable()) return;
        if (complete) {
            pipe->Close();
        } else {
            pipe->Break();
        }
        if (meanwhile) {
            std::unique_lock<std::mutex> guard(stagingLock);
            while (!stagingChanged.wait_for(guard, ArchiveReception::kPassInterval,
                                            [this] { return stagingEnded; })) {
                guard.unlock();
                meanwhile();
                guard.lock();
            }
        }
        stager.join();
    }

    // The archive passed a limit: nothing more of it is staged, and what was goes now.
    void Refuse(const std::string& reason) {
        JoinStager(false);
        staged.reset();
        spool.Close();
        refusal = reason;
        mode = Mode::Dropping;
        dropped = reason;
    }

    // The most a zip may take beside what it unpacks to: its entries' headers, and deflate's
    // few bytes of every stored block.
    static std::uint64_t MostArchiveFor(std::uint64_t output) {
        const std::uint64_t slack = output / 64 + (std::uint64_t{1} << 20);
        return output > UINT64_MAX - slack ? UINT64_MAX : output + slack;
    }

    void StartStaging() {
        const std::vector<std::string_view> parts = SplitNameApp(nameApp);
        RefuseUnsafeNameApp(nameApp, parts);
        const std::optional<std::string> realRoot =
            directory.empty() ? std::nullopt : RealPath(directory);
        if (!realRoot) throw InstallRefused("no installation directory");
        target = Resolve(*realRoot, parts);
        name = parts.back();
        levels.Create(target);
        ExtractOptions options = StagingOptions(target, name, record);
        options.targetWritten = &targetWritten;
        options.signedBytes = limits.signedBytes;
        options.reserveMiB = limits.reserveMiB;
        staged = std::make_unique<StagedArchive>(target.directory, options);
        pipe = std::make_unique<BlockPipe>();
        passed = std::chrono::steady_clock::now();
        stager = std::thread([this] { Stage(); });
        mode = Mode::Staging;
    }

    // An unnamed file below the installation: nothing to clean up after a crash, and on the
    // file system the archive is extracted to.
    void StartSpooling() {
        const std::optional<std::string> realRoot =
            directory.empty() ? std::nullopt : RealPath(directory);
        if (!realRoot) throw InstallRefused("no installation directory");
        spool = FileDescriptor(::open(realRoot->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (spool.get() < 0)
            throw InstallRefused(ErrnoText("cannot keep the archive in", *realRoot));
        // The spool is written itself, not what it unpacks to: it may take the free space a
        // process without privileges has, and no more, so that even a client run as root
        // leaves root's reserved blocks alone.
        if (const std::optional<FileSystemSpace> space = SpaceOf(spool.get())) {
            std::uint64_t free = space->available;
            if (limits.reserveMiB) {
                free -= std::min(free, InstallationReserve(space->size, *limits.reserveMiB));
            }
            most = std::min(most, free);
        }
        mode = Mode::Spooling;
    }
};

struct StagedFile::Parts {
    Parts(CreatedLevels levels, std::unique_ptr<StagedArchive> staged)
        : levels(std::move(levels)), staged(std::move(staged)) {}
    // Declared first so that it goes last: the staged files leave the levels empty.
    CreatedLevels levels;
    std::unique_ptr<StagedArchive> staged;
};

StagedFile::StagedFile(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedFile::~StagedFile() = default;

InstalledTarget StagedFile::Target() const {
    return {parts_->staged->TargetSize(), parts_->staged->TargetSha256()};
}
std::vector<InstallDestination> StagedFile::Destinations() const {
    std::vector<InstallDestination> destinations;
    for (const std::string& folder : parts_->levels.Made())
        destinations.push_back({folder, false, true});
    for (const std::string& folder : parts_->staged->CreatedFolders()) {
        destinations.push_back({folder, false, true});
    }
    for (InstallDestination& file : parts_->staged->Destinations()) {
        destinations.push_back(std::move(file));
    }
    return destinations;
}
std::vector<StagedMove> StagedFile::Moves() const { return parts_->staged->Moves(); }
void StagedFile::FlushStaging() { parts_->staged->FlushStaging(); }
void StagedFile::PutInPlace() { parts_->staged->PutInPlace(); }

namespace {

// The archive as it was staged while it arrived, or read back from where it waited.
class ReceptionSource : public ArchiveSource {
  public:
    // A checked archive goes to `keep`, to be put in place by the caller.
    ReceptionSource(ArchiveReception::State& state, std::unique_ptr<StagedFile>& keep)
        : state_(state), keep_(keep) {}

    // The archive is staged already. Once its target has proved to have the sum `md5`, the old
    // file has that sum exactly when it has the same bytes, and a comparison stops at the first
    // difference where a sum reads the whole file.
    resultUpdate Put(const std::string& md5, const Target& target, std::string_view name,
                     const StagedCheck& checkStaged, std::string& failure) override {
        std::unique_ptr<StagedArchive> staged;
        try {
            staged = Stage(target, name);
        } catch (const std::exception& e) {
            // A current old file means the archive was never needed, whatever became of it.
            if (FileMatchesMd5(md5, target.file)) return resultAlreadyUpdated;
            failure = FileFailureText(e);
            return resultError;
        }

        const std::string sum = SumToCheck(md5);
        const bool oldIsCurrent = !sum.empty() && staged->TargetMd5() == sum
                                      ? FileMatchesMd5Of(md5, target.file, staged->StagedTarget())
                                      : FileMatchesMd5(md5, target.file);
        if (oldIsCurrent) return resultAlreadyUpdated;
        if (!staged->Check(ChecksFor(md5, {}, checkStaged, {}))) return resultAlreadyUpdated;
        keep_ = std::make_unique<StagedFile>(
            std::make_unique<StagedFile::Parts>(std::move(state_.levels), std::move(staged)));
        return resultUpdated;
    }

  private:
    std::unique_ptr<StagedArchive> Stage(const Target& target, std::string_view name) {
        using Mode = ArchiveReception::State::Mode;
        switch (state_.mode) {
            case Mode::Waiting:
                throw InstallRefused("no archive was received");
            case Mode::Dropping:
                throw InstallRefused(state_.dropped);
            case Mode::Spooling:
                return FromSpool(target, name);
            case Mode::Staging:
                break;
        }
        state_.JoinStager(true);
        if (target.directory != state_.target.directory || target.file != state_.target.file ||
            name != state_.name) {
            throw InstallRefused("the installation changed while the archive arrived");
        }
        if (!state_.stageFailure.empty()) throw InstallRefused(state_.stageFailure);
        if (!state_.staged) throw InstallRefused("the archive was already used");
        return std::move(state_.staged);
    }

    std::unique_ptr<StagedArchive> FromSpool(const Target& target, std::string_view name) {
        state_.levels.Create(target);
        auto staged = std::make_unique<StagedArchive>(target.directory,
                                                      StagingOptions(target, name, state_.record));
        constexpr std::size_t kBlock = std::size_t{1} << 20;
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
        off_t offset = 0;
        staged->StageFromStream([&]() -> std::span<const std::uint8_t> {
            for (;;) {
                const ssize_t got = ::pread(state_.spool.get(), buffer.get(), kBlock, offset);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    const int error = errno;
                    throw InstallRefused(FileFailureText(
                        error,
                        std::string("cannot read the received archive: ") + std::strerror(error)));
                }
                offset += got;
                return {buffer.get(), static_cast<std::size_t>(got)};
            }
        });
        return staged;
    }

    ArchiveReception::State& state_;
    std::unique_ptr<StagedFile>& keep_;
};

}  // namespace

ArchiveReception::ArchiveReception(std::string directory, std::string temporaryRecord)
    : state_(std::make_unique<State>(std::move(directory), std::move(temporaryRecord))) {}

ArchiveReception::~ArchiveReception() { state_->JoinStager(false); }

void ArchiveReception::Begin(const std::string& nameApp, const std::string& md5,
                             const ArchiveLimits& limits) {
    State& state = *state_;
    if (state.mode != State::Mode::Waiting) return;
    state.nameApp = nameApp;
    state.md5 = md5;
    state.limits = limits;
    try {
        if (nameApp.empty()) {
            state.StartSpooling();
        } else {
            state.StartStaging();
        }
    } catch (const std::exception& e) {
        // Whatever keeps the archive from its place now, the installation reports when it runs.
        state.mode = State::Mode::Dropping;
        state.dropped = FileFailureText(e);
    }
}

void ArchiveReception::Write(const std::uint8_t* data, std::size_t size) {
    State& state = *state_;
    if (state.mode == State::Mode::Waiting) Begin({}, {});
    if (!state.refusal.empty()) return;
    state.size += size;
    if (state.limits.signedBytes && state.size > State::MostArchiveFor(*state.limits.signedBytes)) {
        state.Refuse(kBeyondSignedSize);
        return;
    }
    if (state.size > state.most) {
        // An answer's failure: it ends the exchange, which says so as for any answer too large.
        throw AnswerError(Failure::AnswerTooLarge, "the archive is larger than the " +
                                                       std::to_string(state.most) +
                                                       " bytes the installation can take");
    }
    switch (state.mode) {
        case State::Mode::Staging:
            // False once the stager has given up: its reason is reported, the rest is not needed.
            // The stager set its reason before it stopped reading, so it is safe to read here.
            if (!state.pipe->Write(data, size) && !state.stageRefusal.empty()) {
                state.Refuse(state.stageRefusal);
                return;
            }
            Pass();
            return;
        case State::Mode::Spooling:
            if (!WriteAll(state.spool.get(), data, size)) {
                state.mode = State::Mode::Dropping;
                state.dropped = ErrnoText("cannot keep the received archive", state.directory);
                state.spool.Close();
            }
            return;
        case State::Mode::Waiting:
        case State::Mode::Dropping:
            return;
    }
}

void ArchiveReception::End(const std::function<void()>& meanwhile) {
    State& state = *state_;
    state.JoinStager(true, meanwhile);
    if (state.refusal.empty() && !state.stageRefusal.empty()) state.Refuse(state.stageRefusal);
}

const std::string& ArchiveReception::Refusal() const { return state_->refusal; }

void ArchiveReception::Discard() {
    State& state = *state_;
    state.JoinStager(false);
    state.staged.reset();
    state.spool.Close();
    const CreatedLevels made = std::move(state.levels);
    state.mode = State::Mode::Dropping;
    state.dropped = "the archive was discarded";
}

std::uint64_t ArchiveReception::Size() const { return state_->size; }

void ArchiveReception::Pass() {
    State& state = *state_;
    if (state.mode != State::Mode::Staging || !state.stager.joinable()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - state.passed < kPassInterval) return;
    state.pipe->Pass();
    state.passed = now;
}

std::optional<std::uint64_t> ArchiveReception::TargetBytesStaged() const {
    if (state_->mode != State::Mode::Staging) return std::nullopt;
    return state_->targetWritten.load(std::memory_order_relaxed);
}

resultUpdate InstallFile(const std::string& nameApp, const std::string& md5,
                         ArchiveReception& archive, std::string* failure,
                         const StagedCheck& checkStaged, const BeforeReplacing& beforeReplacing,
                         InstalledTarget* installed) {
    std::unique_ptr<StagedFile> staged;
    std::string reason;
    resultUpdate result = StageFile(nameApp, md5, archive, staged, &reason, checkStaged);
    if (result != resultUpdated) return Reported(result, reason, failure);
    try {
        if (beforeReplacing) beforeReplacing(staged->Destinations());
        staged->PutInPlace();
        if (installed != nullptr) *installed = staged->Target();
    } catch (const std::exception& e) {
        return Reported(resultError, FileFailureText(e), failure);
    }
    return Reported(resultUpdated, {}, failure);
}

resultUpdate StageFile(const std::string& nameApp, const std::string& md5,
                       ArchiveReception& archive, std::unique_ptr<StagedFile>& staged,
                       std::string* failure, const StagedCheck& checkStaged) {
    ReceptionSource source(*archive.state_, staged);
    std::string reason;
    const resultUpdate result =
        Install(nameApp, md5, archive.state_->directory, source, checkStaged, reason);
    return Reported(result, reason, failure);
}

resultUpdate InstallFile(const std::string& nameApp, const std::string& md5,
                         std::span<const std::uint8_t> archive, const std::string& directory,
                         const std::string& temporaryRecord, std::string* failure,
                         const StagedCheck& checkStaged, const BeforeReplacing& beforeReplacing) {
    MemorySource source(archive, temporaryRecord, beforeReplacing);
    std::string reason;
    const resultUpdate result = Install(nameApp, md5, directory, source, checkStaged, reason);
    return Reported(result, reason, failure);
}

std::optional<std::string> InstalledPath(const std::string& directory, const std::string& nameApp) {
    const std::vector<std::string_view> parts = SplitNameApp(nameApp);
    try {
        RefuseUnsafeNameApp(nameApp, parts);
    } catch (const InstallRefused&) {
        return std::nullopt;
    }
    std::string path = directory;
    for (const std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path;
}

std::string TemporaryRecordBeside(const std::string& settingsFile) {
    return settingsFile + ".temporaries";
}

}  // namespace talvik

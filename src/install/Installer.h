#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/ZipArchive.h"
#include "platform/Md5.h"

namespace talvik {

enum resultUpdate : int {
    resultAlreadyUpdated = 0,
    resultUpdated = 1,
    resultError = 2,
    resultNoDirectory = 3,
};

// Process-wide texts of the result codes; empty until the first reader thread fills them.
extern std::map<resultUpdate, std::string> resultMessages;
// Fills resultMessages with the four rows unless it already holds rows.
void FillResultMessages();

// Puts the file nameApp in place under `directory` ("\" in nameApp maps to "/") from the zip
// `archive`, unless the file there already has the sum `md5`. Folder levels of nameApp and the
// target itself may be symbolic links that stay inside the directory; the file a link leads to is
// replaced and the link stays. Nothing is replaced unless the archive holds the target and, when
// `md5` is a 32-digit hexadecimal sum, the target has it. `temporaryRecord`, when not empty, is
// the file that names our temporaries while they exist (TemporaryRecordBeside). On resultError,
// `failure` (when given) receives the reason. `checkStaged`, when given, is asked once the archive
// is staged and checked, with the staged target's path and the entries the archive held; if it says
// no, nothing is replaced and the result is resultAlreadyUpdated. It is not asked when the file in
// place already has the sum `md5`. `beforeReplacing`, when given, is told every file the archive is
// about to replace or add, once nothing else can stop it; if it throws, nothing is replaced and the
// result is resultError with its reason.
using StagedCheck =
    std::function<bool(const std::string& stagedTarget, const ArchiveEntries& entries)>;
resultUpdate InstallFile(const std::string& nameApp, const std::string& md5,
                         std::span<const std::uint8_t> archive, const std::string& directory,
                         const std::string& temporaryRecord = {}, std::string* failure = nullptr,
                         const StagedCheck& checkStaged = {},
                         const BeforeReplacing& beforeReplacing = {});

class StagedFile;

// What an installation put in place as its target, as it was staged.
using InstalledTarget = FileSha256;

// What a run that requires signatures allows an archive it receives.
struct ArchiveLimits {
    // The size the maker signed for the archive's target: what the archive writes may not pass
    // it, nor the archive itself by more than a zip's own overhead.
    std::optional<std::uint64_t> signedBytes;
    // When set, the reserve setting: what the archive writes may not take the installation's
    // file system below its reserve (InstallationReserve).
    std::optional<std::int32_t> reserveMiB;
};

// An archive that arrives in pieces. Once Begin names the file it is for, its bytes are staged
// beside that file on a thread of its own while they arrive, so that neither the archive nor its
// text is ever held whole; while the name is not known, they wait in an unnamed file below the
// installation directory. The installation (InstallFile) decides whether the staged files go
// into place; whatever it does not put in place goes with this object.
class ArchiveReception {
  public:
    // `directory` and `temporaryRecord` as for InstallFile.
    ArchiveReception(std::string directory, std::string temporaryRecord);
    ~ArchiveReception();
    ArchiveReception(const ArchiveReception&) = delete;
    ArchiveReception& operator=(const ArchiveReception&) = delete;

    // Before the first byte: the nameApp and "MD5" the archive comes with, each empty when not
    // known yet, and what it may take. Once only; Write begins without them.
    void Begin(const std::string& nameApp, const std::string& md5,
               const ArchiveLimits& limits = {});
    // The next bytes of the archive; waits while the staging is behind. Throws once the archive
    // has grown beyond what the installation's file system (or the extraction limit) can take.
    // Once the archive is refused (Refusal) its bytes are dropped.
    void Write(const std::uint8_t* data, std::size_t size);
    // Every byte is written: waits until they are staged. `meanwhile`, when given, is called
    // every kPassInterval while it waits: a compressed archive's last bytes may take long to
    // stage.
    void End(const std::function<void()>& meanwhile = {});
    // Why the archive was refused for passing its limits, in the operator's words: the staging
    // stopped there and the rest is not wanted. Empty while it was not; known once Write or End
    // is back.
    const std::string& Refusal() const;
    std::uint64_t Size() const;
    // The bytes written so far go to the staging now, though less than a block has gathered,
    // unless they did less than kPassInterval ago: the bytes of a slow answer do not wait for a
    // block to fill. Write does so itself.
    void Pass();
    static constexpr std::chrono::milliseconds kPassInterval{100};
    // How much of the target is staged so far, while the archive is staged as it arrives; nothing
    // while it waits for its name or is dropped. Read it on the thread that writes.
    std::optional<std::uint64_t> TargetBytesStaged() const;
    // Removes what was staged of it, and the folders made for it, now rather than when it goes:
    // a run that ends drops its staged files, and their folders go only once these are empty.
    void Discard();

    struct State;

  private:
    friend resultUpdate StageFile(const std::string&, const std::string&, ArchiveReception&,
                                  std::unique_ptr<StagedFile>&, std::string*, const StagedCheck&);
    std::unique_ptr<State> state_;
};

// InstallFile for an archive received in pieces; its directory and record are the reception's.
// Staging that failed while the archive arrived is reported as the failure of the installation.
// `installed`, when given, is filled when the result is resultUpdated.
resultUpdate InstallFile(const std::string& nameApp, const std::string& md5,
                         ArchiveReception& archive, std::string* failure = nullptr,
                         const StagedCheck& checkStaged = {},
                         const BeforeReplacing& beforeReplacing = {},
                         InstalledTarget* installed = nullptr);

// A file of a run staged beside its destination and checked, not yet in place: a run's files
// go into place together (RunCommit). Whatever is not put in place goes with this object, the
// folders made for it included.
class StagedFile {
  public:
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // What it puts in place as its target.
    InstalledTarget Target() const;
    // The folders made for it (parents first), then the files it replaces or adds.
    std::vector<InstallDestination> Destinations() const;
    std::vector<StagedMove> Moves() const;
    void FlushStaging();
    // Throws EZipError when a rename fails; the renames before it stay done.
    void PutInPlace();

    struct Parts;
    explicit StagedFile(std::unique_ptr<Parts> parts);

  private:
    std::unique_ptr<Parts> parts_;
};

// InstallFile for a file of a run: everything up to the renames. On resultUpdated `staged`
// holds the checked file, to be put in place with the rest of its run; resultAlreadyUpdated
// when the file in place has the sum `md5` or `checkStaged` said no.
resultUpdate StageFile(const std::string& nameApp, const std::string& md5,
                       ArchiveReception& archive, std::unique_ptr<StagedFile>& staged,
                       std::string* failure = nullptr, const StagedCheck& checkStaged = {});

// Where nameApp ("\" separators, as the record keeps it) lies below `directory`, links not
// followed; nullopt for a name InstallFile refuses: one that would lead outside or names no file.
std::optional<std::string> InstalledPath(const std::string& directory, const std::string& nameApp);

// The record of temporaries that belongs to a settings file: beside it, so that the next start,
// which reads that settings file, finds what a killed installation left.
std::string TemporaryRecordBeside(const std::string& settingsFile);

}  // namespace talvik

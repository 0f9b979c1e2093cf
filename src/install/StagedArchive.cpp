/*
 * Passes the calls of StagedArchive on to an Extraction held behind a pointer, so that the header
 * does not need its definition. The two staging calls also hold a Utf8Locale while they run.
 * ExtractAll puts the steps together on a local StagedArchive: construct, stage, commit.
 */
#include "install/StagedArchive.h"

#include <memory>

#include "install/Extraction.h"
#include "platform/Utf8Locale.h"

namespace talvik {

namespace fs = std::filesystem;

struct StagedArchive::Impl {
    Impl(const fs::path& directory, const ExtractOptions& options)
        : extraction(directory, options) {}
    Extraction extraction;
};

StagedArchive::StagedArchive(const fs::path& directory, const ExtractOptions& options)
    : impl_(std::make_unique<Impl>(directory, options)) {}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the whole type.
StagedArchive::~StagedArchive() = default;

void StagedArchive::StageFromMemory(const std::uint8_t* data, std::size_t size) {
    // Named so that it lasts until staging returns; an unnamed object would be gone at the end of
    // its own statement.
    const Utf8Locale utf8Names;
    impl_->extraction.StageFromMemory(data, size);
}

void StagedArchive::StageFromStream(const ArchiveBlocks& next) {
    const Utf8Locale utf8Names;
    impl_->extraction.StageFromStream(next);
}

bool StagedArchive::Commit(const CommitChecks& checks) { return impl_->extraction.Commit(checks); }

bool StagedArchive::Check(const CommitChecks& checks) const {
    return impl_->extraction.Check(checks);
}

std::vector<InstallDestination> StagedArchive::Destinations() const {
    return impl_->extraction.Destinations();
}

std::vector<StagedMove> StagedArchive::Moves() const { return impl_->extraction.Moves(); }

std::vector<std::string> StagedArchive::CreatedFolders() const {
    return impl_->extraction.CreatedFolders();
}

void StagedArchive::FlushStaging() { impl_->extraction.FlushStaging(); }

void StagedArchive::PutInPlace() { impl_->extraction.PutInPlace(); }

const std::string& StagedArchive::TargetMd5() const { return impl_->extraction.TargetMd5(); }

const std::string& StagedArchive::TargetSha256() const { return impl_->extraction.TargetSha256(); }

std::uint64_t StagedArchive::TargetSize() const { return impl_->extraction.TargetSize(); }

const std::string& StagedArchive::StagedTarget() const { return impl_->extraction.StagedTarget(); }

namespace ZipArchive {

// The options serve twice: whole for staging, and as their CommitChecks base for the commit. On a
// false result or an exception the local archive is destroyed on the way out, and what was not
// committed goes with it.
bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ExtractOptions& options) {
    StagedArchive staged(directory, options);
    staged.StageFromMemory(data, size);
    return staged.Commit(options);
}

bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ZipLimits& limits, const std::function<bool()>& mayCommit) {
    // Everything but the limits and mayCommit keeps its default, so no target is required.
    ExtractOptions options;
    options.limits = limits;
    options.mayCommit = mayCommit;
    return ExtractAll(data, size, directory, options);
}

ZipLimits& DefaultLimits() {
    // One object shared by all callers. ExtractOptions copies it when constructed, so a change
    // reaches only options made afterwards.
    static ZipLimits limits;
    return limits;
}

}  // namespace ZipArchive

}  // namespace talvik

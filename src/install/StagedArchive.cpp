#include "install/StagedArchive.h"

#include <locale.h>

#include <memory>

#include "install/Extraction.h"

namespace talvik {

namespace fs = std::filesystem;

namespace {

// libarchive converts entry names to the character set of the thread's locale and refuses names
// it cannot convert; under the C locale every non-ASCII name would be refused. Names are written
// to disk as UTF-8 whatever locale the process runs under.
class Utf8NamesLocale {
  public:
    Utf8NamesLocale() {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "ru_RU.UTF-8"}) {
            utf8_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
            if (utf8_ != static_cast<locale_t>(0)) break;
        }
        if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
    }
    Utf8NamesLocale(const Utf8NamesLocale&) = delete;
    Utf8NamesLocale& operator=(const Utf8NamesLocale&) = delete;
    ~Utf8NamesLocale() {
        if (utf8_ == static_cast<locale_t>(0)) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }

  private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

struct StagedArchive::Impl {
    Impl(const fs::path& directory, const ExtractOptions& options)
        : extraction(directory, options) {}
    Extraction extraction;
};

StagedArchive::StagedArchive(const fs::path& directory, const ExtractOptions& options)
    : impl_(std::make_unique<Impl>(directory, options)) {}

StagedArchive::~StagedArchive() = default;

void StagedArchive::StageFromMemory(const std::uint8_t* data, std::size_t size) {
    Utf8NamesLocale utf8Names;
    impl_->extraction.StageFromMemory(data, size);
}

void StagedArchive::StageFromStream(const ArchiveBlocks& next) {
    Utf8NamesLocale utf8Names;
    impl_->extraction.StageFromStream(next);
}

bool StagedArchive::Commit(const CommitChecks& checks) { return impl_->extraction.Commit(checks); }

const std::string& StagedArchive::TargetMd5() const { return impl_->extraction.TargetMd5(); }

const std::string& StagedArchive::TargetSha256() const { return impl_->extraction.TargetSha256(); }

std::uint64_t StagedArchive::TargetSize() const { return impl_->extraction.TargetSize(); }

const std::string& StagedArchive::StagedTarget() const { return impl_->extraction.StagedTarget(); }

namespace ZipArchive {

bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ExtractOptions& options) {
    StagedArchive staged(directory, options);
    staged.StageFromMemory(data, size);
    return staged.Commit(options);
}

bool ExtractAll(const std::uint8_t* data, std::size_t size, const fs::path& directory,
                const ZipLimits& limits, const std::function<bool()>& mayCommit) {
    ExtractOptions options;
    options.limits = limits;
    options.mayCommit = mayCommit;
    return ExtractAll(data, size, directory, options);
}

ZipLimits& DefaultLimits() {
    static ZipLimits limits;
    return limits;
}

}  // namespace ZipArchive

}  // namespace talvik

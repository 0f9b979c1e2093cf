#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ArchiveCache.h"
#include "Repository.h"
#include "RootMetadata.h"
#include "Timestamps.h"

namespace talvik {
class JsonValue;
class JsonWriter;
}  // namespace talvik

// What a server in root mode sends in every version answer beside the answer itself; either may
// be absent, and a server with neither answers as one that knows nothing of roots.
struct TrustMetadata {
    // Every root after the first goes out as "ROOTS".
    std::shared_ptr<const RootChain> roots;
    // The timestamp and its signatures go out as "TIMESTAMP" and "TIMESTAMP_SIGS".
    std::shared_ptr<TimestampSigner> timestamps;
};

// One answer. A file answer is sent as `text`, the packed file's "FILE" text and `tail`, so the
// large text is never copied into an answer of its own.
struct Answer {
    int status = 200;
    int kind = -1;      // the request's kind; -1 when the body did not say
    std::string error;  // why the request was refused (also in `text`)
    std::string text;
    std::shared_ptr<const PackedFile> file;
    std::string tail;

    std::size_t Size() const { return text.size() + (file ? file->hex.size() : 0) + tail.size(); }
};

// Answers request bodies from a repository. Safe to call from several threads at once.
//
// Request members are numbers (JSON strings holding a decimal number, or JSON numbers); nothing
// in a request names a path. Versions:
//   kind 1  the latest update; CountFiles is its number of files
//   kind 3  file IndexFile of update idVersion
//   kind 4  the full latest version: every file of all updates, each in its latest version
//   kind 5  file IndexFile of the full version up to update idVersion
//   kind 6  the list of updates, ascending
//   kind 7  the files changed by the updates after StartVersion up to EndVersion, each once in
//           its latest version; EndVersion -1 means the latest update, any other value must name
//           an update; StartVersion may be any number (-1: nothing installed). A range whose
//           start is at or past its end holds no files.
//   kind 8  file IndexFile of that range
// Files of an update, a version or a range are counted from 1 in the byte order of their paths.
// An update with a manifest and its signatures has them sent along: in the answers of kinds 1, 4
// and 7 whose "idVersion" it is, and in the file answers of its version, before "FILE". They go
// as "MANIFEST", "MANIFEST_SIG" (the first signature) and "MANIFEST_SIGS" (all of them). Every
// version answer (kinds 1, 4, 6 and 7) ends with the trust metadata the handler was given.
// A request that cannot be answered gets status 400 and {"error":"<reason>"}; a file that
// cannot be read gets status 500.
class RequestHandler {
  public:
    RequestHandler(Repository repository, std::string dateFormat, std::size_t cacheBytes,
                   TrustMetadata trust = {});

    Answer Handle(std::string_view body);

    const Repository& repository() const { return repository_; }
    const ArchiveCache& cache() const { return cache_; }

  private:
    Answer Dispatch(int kind, const talvik::JsonValue& request);
    Answer VersionAnswer(int kind, const Update* update, std::size_t countFiles) const;
    // `run`: the version the file is served for (kinds 3 and 5: the one asked for; kind 8: the
    // range's end), whose manifest goes with it.
    Answer FileAnswer(int kind, const VersionFile& served, const Update& run);
    Answer UpdatesAnswer() const;
    // The members every version answer ends with.
    void WriteTrust(talvik::JsonWriter& w) const;

    Repository repository_;
    TrustMetadata trust_;
    std::string dateFormat_;
    ArchiveCache cache_;
};

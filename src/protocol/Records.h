#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace talvik {

// One root of the maker's keys as a version answer carries it, with its signatures.
struct RootEntry {
    std::string root;
    std::vector<std::string> signatures;
};

// What every version answer carries for a client that trusts a root: the roots after the first
// and the server's timestamp with its signatures. Empty when not sent.
struct FreshnessMembers {
    std::vector<RootEntry> ROOTS;
    std::string TIMESTAMP;
    std::vector<std::string> TIMESTAMP_SIGS;

    void Clear() {
        ROOTS.clear();
        TIMESTAMP.clear();
        TIMESTAMP_SIGS.clear();
    }
};

// Information on one version, or on a range of versions.
struct structVersionData {
    std::string Description;
    TDateTime DateTime = 0;
    std::int32_t idVersion = -1;
    std::int32_t StartVersion = -1;
    std::int32_t CountFiles = 0;
    std::int32_t IndexFile = -1;
    // The signed manifest of update idVersion and its minisign signature; empty when not sent.
    std::string MANIFEST;
    std::string MANIFEST_SIG;
    std::vector<std::string> MANIFEST_SIGS;
    FreshnessMembers freshness;
};

// One entry of the list of available versions.
struct InfoUpdate {
    std::int32_t idVersion = -1;
    TDateTime DateTime = 0;
    std::string Description;
};

// One transported file. nameApp keeps "\" as its directory separator.
struct structResponse {
    std::string nameApp;
    bool packVerified = false;
    // How many bytes the archive has. The archive itself never sits in the record: the reader
    // thread stages it while it arrives (UpdateReadThread::ReceivedArchive).
    std::uint64_t fileBytes = 0;
    std::string MD5;
    std::string MD5_PACK;
    // The signed manifest of the update this file's content comes from, and its signature.
    std::string MANIFEST;
    std::string MANIFEST_SIG;
    std::vector<std::string> MANIFEST_SIGS;
    // Why the answer was refused while it arrived, its archive not staged; empty when it was not.
    // Nothing else but nameApp and MD5 is read of a refused answer.
    std::string refusal;

    void Clear() {
        nameApp.clear();
        packVerified = false;
        fileBytes = 0;
        MD5.clear();
        MD5_PACK.clear();
        MANIFEST.clear();
        MANIFEST_SIG.clear();
        MANIFEST_SIGS.clear();
        refusal.clear();
    }
};

}  // namespace talvik

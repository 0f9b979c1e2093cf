#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/DateTime.h"

namespace talvik {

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
    Bytes fileData;  // the zip archive; its capacity is kept between files of a run
    std::string MD5;
    std::string MD5_PACK;
    // The signed manifest of the update this file's content comes from, and its signature.
    std::string MANIFEST;
    std::string MANIFEST_SIG;

    // Empties the record but keeps the buffer's memory for the next file.
    void Clear() {
        nameApp.clear();
        packVerified = false;
        fileData.clear();
        MD5.clear();
        MD5_PACK.clear();
        MANIFEST.clear();
        MANIFEST_SIG.clear();
    }
};

}  // namespace talvik

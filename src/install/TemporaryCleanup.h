#pragma once

#include <filesystem>
#include <functional>

namespace talvik {

namespace ZipArchive {
// Removes the temporaries that `record` names below `directory`, left by an extraction that was
// killed, and then the record. Lines that do not name a regular file of our temporary naming
// below the directory are passed over. `stopRequested` is asked before every line; when it says
// yes the record stays as it is for the next time.
void RemoveRecordedTemporaries(const std::filesystem::path& record,
                               const std::filesystem::path& directory,
                               const std::function<bool()>& stopRequested = {});
}  // namespace ZipArchive

}  // namespace talvik

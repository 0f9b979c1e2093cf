#pragma once

#include <filesystem>

// Writes a small sample repository into `directory`: updates 1 to 3 with files in subfolders,
// later updates replacing some files and adding others. The directory must be missing, empty, or
// one this function wrote before (it leaves a marker file); anything else is refused with a
// RepositoryError, so no one's files are overwritten.
void WriteDemoRepository(const std::filesystem::path& directory);

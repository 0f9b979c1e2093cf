/*
 * Gives a test a directory of its own on disk, helpers to write and read whole files in it, and a
 * search for leftover temporaries. The directory lives exactly as long as its TempDirectory
 * object, and paths below it are built with the / operator. The constructor and the file helpers
 * report failure by throwing, so a broken setup stops the test.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "install/ZipArchive.h"

namespace talvik {

// A fresh directory per test, removed with everything in it afterwards.
class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "talvik-test-XXXXXX");
        // mkdtemp overwrites the X's in place, so pattern holds the real name only after this
        // call.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // A copy would remove the same directory a second time, possibly while the first is still in
    // use.
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        // The error_code overload keeps the destructor from throwing over a failed removal.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths below `root` of our temporaries, which a finished extraction must never leave behind.
inline std::vector<std::string> TemporariesBelow(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(kTempFilePrefix)) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

}  // namespace talvik

// Arbitrary bytes as the archive of a transported file, installed into a fresh directory beside
// another that nothing may ever reach. The first byte picks where the file belongs.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "ScratchDirectory.h"
#include "install/Installer.h"
#include "install/ZipArchive.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& sandbox = ScratchDirectory("install");
    const fs::path install = sandbox / "install";
    const fs::path outside = sandbox / "outside";
    fs::remove_all(install);
    fs::remove_all(outside);
    fs::create_directories(install / "bin");
    fs::create_directories(outside);
    std::ofstream(outside / "x", std::ios::binary) << "victim";
    std::ofstream(install / "a.dll", std::ios::binary) << "old";

    static const char* const kNames[] = {"a.dll", "bin\\a.dll", "x\\y\\z.txt", "a"};
    const std::string nameApp = size == 0 ? kNames[0] : kNames[data[0] % 4];
    const std::span<const std::uint8_t> archive =
        size > 1 ? std::span(data + 1, size - 1) : std::span<const std::uint8_t>();

    const resultUpdate result = InstallFile(nameApp, "0", archive, install.string());
    if (result < resultAlreadyUpdated || result > resultNoDirectory) std::abort();

    // Nothing beside the installation, nothing that points out of it, no temporaries left.
    for (const auto& entry : fs::directory_iterator(sandbox)) {
        if (entry.path() != install && entry.path() != outside) std::abort();
    }
    if (Read(outside / "x") != "victim" || fs::hard_link_count(outside / "x") != 1 ||
        std::distance(fs::directory_iterator(outside), fs::directory_iterator()) != 1) {
        std::abort();
    }
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
        if (entry.is_symlink()) std::abort();
        if (entry.path().filename().string().starts_with(kTempFilePrefix)) std::abort();
    }
    // A refused archive replaces nothing.
    if (result != resultUpdated && Read(install / "a.dll") != "old") std::abort();
    return 0;
}

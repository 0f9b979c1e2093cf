#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace talvik {

// A directory of this process's own for the targets that write files. Every installation and
// settings write ends in an fsync, which on a disk costs far more than the code under test; in
// memory it costs nothing. libFuzzer ends a run without the process's exit handlers, so the
// directories of earlier runs whose process is gone are removed here instead.
inline const std::filesystem::path& ScratchDirectory(const std::string& target) {
    static const std::filesystem::path path = [&target] {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string prefix = "talvik-fuzz-" + target + "-";
        for (const auto& entry : fs::directory_iterator(base, error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const std::string pid = name.substr(prefix.size());
            if (!fs::exists("/proc/" + pid, error)) fs::remove_all(entry.path(), error);
        }
        fs::path own = base / (prefix + std::to_string(::getpid()));
        fs::create_directories(own);
        return own;
    }();
    return path;
}

}  // namespace talvik

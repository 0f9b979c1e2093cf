#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace talvik {

// The path with every symbolic link, "." and ".." resolved, or nothing when it does not exist.
inline std::optional<std::string> RealPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                            &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// The path with its symbolic links, "." and ".." resolved as far as it exists, the rest taken as
// written: how two spellings of a path that may not exist yet are compared.
inline std::string ResolvedAsFarAsItExists(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

// Whether a resolved path is `root` or lies below it.
inline bool IsWithin(const std::string& path, const std::string& root) {
    if (path == root) return true;
    return path.starts_with(root.ends_with('/') ? root : root + "/");
}

}  // namespace talvik

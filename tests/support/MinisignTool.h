#pragma once

// The minisign tool itself, for tests that check our signatures and keys against it rather than
// only against our own reader.

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

// The path of minisign on PATH; empty when it is not installed.
inline std::string FindMinisign() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (std::filesystem::path(dir) / "minisign").string();
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs a shell command with no input and its output thrown away; the status of std::system.
inline int RunQuietly(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str());
}

struct CommandResult {
    int exitCode = -1;  // -1 when the command did not exit normally
    std::string output;
};

// Runs a shell command with no input and its error output thrown away; its standard output.
inline CommandResult RunForOutput(const std::string& command) {
    CommandResult result;
    FILE* out = ::popen((command + " </dev/null 2>/dev/null").c_str(), "r");
    if (out == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(out);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

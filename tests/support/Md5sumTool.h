#pragma once

// MD5 sums made by the system's md5sum tool: an oracle for the sums of the client and the server,
// which share one implementation and so could agree on a wrong sum.

#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvik {

// The sum of `bytes` in lowercase hexadecimal, as md5sum prints it.
inline std::string Md5sumTool(std::string_view bytes) {
    std::string path = (std::filesystem::temp_directory_path() / "talvik-md5-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("Md5sumTool: no temporary file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string sum;
    if (done == bytes.size()) {
        if (FILE* out = ::popen(("md5sum '" + path + "'").c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, out) != nullptr)
                sum.assign(line, ::strcspn(line, " "));
            ::pclose(out);
        }
    }
    ::unlink(path.c_str());
    if (sum.size() != 32) throw std::runtime_error("Md5sumTool: md5sum gave no sum");
    return sum;
}

// The same in uppercase: the form of "MD5_PACK".
inline std::string Md5sumToolUpper(std::string_view bytes) {
    std::string sum = Md5sumTool(bytes);
    for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return sum;
}

}  // namespace talvik

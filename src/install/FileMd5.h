#pragma once

#include <string>

namespace talvik {

// True when the file exists, can be read whole, and its Md5OfBytes equals `expected` exactly.
bool FileMatchesMd5(const std::string& expected, const std::string& path);

}  // namespace talvik

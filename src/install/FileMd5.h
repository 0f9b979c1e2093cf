#pragma once

#include <string>

namespace talvik {

// True when the file exists, can be read whole, and its Md5OfBytes equals `expected` exactly.
bool FileMatchesMd5(const std::string& expected, const std::string& path);

// FileMatchesMd5(expected, path), given a file `known` whose Md5OfBytes is `expected`: the two
// files are compared byte for byte, which stops at the first difference instead of summing all
// of `path`.
bool FileMatchesMd5Of(const std::string& expected, const std::string& path,
                      const std::string& known);

}  // namespace talvik

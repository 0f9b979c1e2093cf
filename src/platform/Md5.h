#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace talvik {

// MD5 of bytes, lowercase.
std::string Md5OfBytes(const void* data, std::size_t length);

// MD5 of bytes that arrive piece by piece; Finish gives the text Md5OfBytes would.
class Md5OfBytesStream {
  public:
    Md5OfBytesStream();
    ~Md5OfBytesStream();
    Md5OfBytesStream(const Md5OfBytesStream&) = delete;
    Md5OfBytesStream& operator=(const Md5OfBytesStream&) = delete;
    void Update(const void* data, std::size_t length);
    std::string Finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace talvik

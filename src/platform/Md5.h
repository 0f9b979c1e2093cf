#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace talvik {

// MD5 of bytes, lowercase.
std::string Md5OfBytes(const void* data, std::size_t length);

// A digest of bytes that arrive piece by piece; Finish gives it as lowercase hexadecimal.
class DigestStream {
  public:
    enum class Kind { Md5, Sha256 };
    explicit DigestStream(Kind kind);
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    void Update(const void* data, std::size_t length);
    std::string Finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// MD5 of bytes that arrive piece by piece; Finish gives the text Md5OfBytes would.
class Md5OfBytesStream : public DigestStream {
  public:
    Md5OfBytesStream() : DigestStream(Kind::Md5) {}
};

class Sha256OfBytesStream : public DigestStream {
  public:
    Sha256OfBytesStream() : DigestStream(Kind::Sha256) {}
};

// The size and lowercase SHA-256 of a regular file, read once; nullopt when the path is no regular
// file or cannot be read to its end.
struct FileSha256 {
    std::uint64_t size = 0;
    std::string sha256;
};
std::optional<FileSha256> Sha256OfRegularFile(const std::string& path);

}  // namespace talvik

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/FileMemberScanner.h"
#include "protocol/Messages.h"

namespace talvik {

// Where a file answer's archive goes while the answer arrives.
class ArchiveSink {
  public:
    virtual ~ArchiveSink() = default;
    // Before the first byte: "nameApp" (with "\" between its levels, as the record keeps it)
    // and "MD5" as far as the answer gave them before "FILE"; empty when it did not.
    virtual void Begin(const std::string& nameApp, const std::string& md5) = 0;
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
    // The last byte is written; back once the archive is where it goes.
    virtual void End() = 0;
};

// Reads a file answer as it arrives. The text of its "FILE" member is summed and decoded on the
// way, the archive's bytes handed to `archive`; only the other members are kept, and once the
// answer has ended they are read into the message as CheckAnswer reads a whole answer.
class FileAnswerReading {
  public:
    FileAnswerReading(RequestAnswerFileIdxJsonData& message, ArchiveSink& archive);
    FileAnswerReading(const FileAnswerReading&) = delete;
    FileAnswerReading& operator=(const FileAnswerReading&) = delete;

    // The next piece of the answer. False when the answer cannot be taken any further
    // (Refusal() says why): its members other than "FILE" are too large to keep.
    bool Feed(std::string_view piece);
    std::string Refusal() const;
    // The answer has ended, in the charset `contentType` declares: ends the archive, then reads
    // the other members into the message and completes it (see CheckAnswer). Throws AnswerError
    // for a charset that cannot be decoded.
    void Finish(std::string_view contentType);

  private:
    void TakeBlock(const std::uint8_t* data, std::size_t size);

    RequestAnswerFileIdxJsonData& message_;
    ArchiveSink& archive_;
    FileMemberScanner scanner_;
    bool begun_ = false;
    StreamedFile streamed_;
};

// A whole file answer read as FileAnswerReading reads it: for tools and tests.
void CheckFileAnswer(RequestAnswerFileIdxJsonData& message, std::string_view answer,
                     ArchiveSink& archive);

}  // namespace talvik

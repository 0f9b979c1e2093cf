#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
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

// An archive refused for what it holds or would take, in the operator's words; thrown by an
// ArchiveSink, it ends the reading of its answer, which then reads as refused.
class ArchiveRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads a file answer as it arrives. The text of its "FILE" member is summed and decoded on the
// way, the archive's bytes handed to `archive`; only the other members are kept, and once the
// answer has ended they are read into the message as CheckAnswer reads a whole answer.
//
// With the message's expectations (a run that requires signatures), "MANIFEST", its signature
// ("MANIFEST_SIG" or "MANIFEST_SIGS") and "nameApp" must come before "FILE", the manifest the run
// verified and a file of the run; otherwise the answer is refused as its content begins, before
// any of it reaches the archive.
class FileAnswerReading {
  public:
    FileAnswerReading(RequestAnswerFileIdxJsonData& message, ArchiveSink& archive);
    FileAnswerReading(const FileAnswerReading&) = delete;
    FileAnswerReading& operator=(const FileAnswerReading&) = delete;

    // The next piece of the answer. False when the answer cannot be taken any further
    // (Refusal() says why): its members other than "FILE" are too large to keep, or it is
    // refused (Refused()).
    bool Feed(std::string_view piece);
    std::string Refusal() const;
    // The answer, or its archive (ArchiveRefused), was refused for what it carried: the rest of
    // it is not wanted, and Finish reads it as refused.
    bool Refused() const { return !refusal_.empty(); }
    // With expectations, the size signed for the file the answer names, once its content began.
    std::optional<std::uint64_t> SignedSize() const { return signedSize_; }
    // The answer has ended, in the charset `contentType` declares: ends the archive, then reads
    // the other members into the message and completes it (see CheckAnswer). Throws AnswerError
    // for a charset that cannot be decoded. A refused answer completes its message with
    // structResponse::refusal, nameApp and MD5 alone; its archive is not ended.
    void Finish(std::string_view contentType);

  private:
    // The members before "FILE", read once its content has begun.
    struct BeforeContent {
        std::string nameApp;  // as the wire has it, "^" between levels
        std::string md5;
        std::optional<std::string> manifest;
        // Without an initializer of its own: optional<> must see the class constructible while
        // the reading's class is still being defined. Value-initialized, it starts false.
        bool signature;
    };
    const BeforeContent& ReadBeforeContent();
    std::string CheckBeforeContent();
    void TakeBlock(const std::uint8_t* data, std::size_t size);
    void CompleteRefused();

    RequestAnswerFileIdxJsonData& message_;
    ArchiveSink& archive_;
    FileMemberScanner scanner_;
    bool begun_ = false;
    StreamedFile streamed_;
    std::optional<BeforeContent> before_;
    std::optional<std::uint64_t> signedSize_;
    std::string refusal_;
};

// A whole file answer read as FileAnswerReading reads it: for tools and tests.
void CheckFileAnswer(RequestAnswerFileIdxJsonData& message, std::string_view answer,
                     ArchiveSink& archive);

}  // namespace talvik

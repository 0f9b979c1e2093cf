#pragma once

// A file answer's archive as the reader hands it on, collected in memory, and exchanges read as
// the reader thread reads them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"
#include "protocol/FileAnswer.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"

namespace talvik {

struct CollectedArchive : ArchiveSink {
    void Begin(const std::string& name, const std::string& sum) override {
        ++begun;
        nameApp = name;
        md5 = sum;
    }
    void Write(const std::uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
    }
    void End() override { ++ended; }

    int begun = 0;
    int ended = 0;
    std::string nameApp;
    std::string md5;
    Bytes bytes;
};

// Posts the message's own request body and reads the answer into it as the reader thread does:
// a file answer while it arrives, its archive collected in `archive`.
inline void ExchangeAsTheReader(HttpClient& client, const std::string& url,
                                RequestAnswerJsonData& message, CollectedArchive& archive) {
    const std::string body = BuildRequestBody(message);
    if (auto* file = dynamic_cast<RequestAnswerFileIdxJsonData*>(&message)) {
        struct Feed : AnswerSink {
            explicit Feed(FileAnswerReading& reading) : reading(reading) {}
            bool Take(std::string_view piece) override { return reading.Feed(piece); }
            std::string Refusal() const override { return reading.Refusal(); }
            FileAnswerReading& reading;
        };
        FileAnswerReading reading(*file, archive);
        Feed feed(reading);
        const std::string contentType = client.Post(url, body, feed);
        reading.Finish(contentType);
        return;
    }
    Bytes answer;
    client.Post(url, body, answer, JsonAnswer::RequiredPadding());
    CheckAnswer(message,
                std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()),
                answer.capacity() - answer.size());
}

}  // namespace talvik

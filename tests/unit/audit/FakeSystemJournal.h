#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "audit/SystemJournal.h"

namespace talvik {

// A system journal in memory: it holds what was sent, with the sender's account as journald would
// record it, and answers reads as journald's matches would. A run's thread and the test's may use
// it at once.
class FakeSystemJournal : public SystemJournal {
  public:
    FakeSystemJournal() = default;
    FakeSystemJournal(const FakeSystemJournal& other) : sent(other.sent), whyNot(other.whyNot) {}
    FakeSystemJournal& operator=(const FakeSystemJournal& other) {
        sent = other.sent;
        whyNot = other.whyNot;
        return *this;
    }

    bool Send(const AnchorMessage& message) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        sent.push_back(message);
        sent.back().entry.uid = ::getuid();
        return true;
    }

    SystemJournalReading Read(const std::string& journal, const std::string& path) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        SystemJournalReading reading;
        reading.readable = whyNot.empty();
        reading.whyNot = whyNot;
        if (!reading.readable) return reading;
        for (const AnchorMessage& message : sent) {
            if ((!journal.empty() && message.entry.journal == journal) ||
                message.entry.path == path) {
                reading.entries.push_back(message.entry);
            }
        }
        return reading;
    }

    std::vector<AnchorMessage> sent;
    std::string whyNot;  // when set, nothing can be read

  private:
    std::mutex mutex_;
};

// Puts a FakeSystemJournal in the station's place for every Journal and command of the test.
class FakeStationJournal {
  public:
    FakeStationJournal() { SetDefaultSystemJournalForTesting(&fake); }
    FakeStationJournal(const FakeStationJournal&) = delete;
    FakeStationJournal& operator=(const FakeStationJournal&) = delete;
    ~FakeStationJournal() { SetDefaultSystemJournalForTesting(nullptr); }

    FakeSystemJournal fake;
};

}  // namespace talvik

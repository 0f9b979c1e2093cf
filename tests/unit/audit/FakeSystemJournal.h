#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "audit/SystemJournal.h"

namespace talvik {

// A system journal in memory: it holds what was sent, with the sender's account as journald would
// record it, and answers reads as journald's matches would.
class FakeSystemJournal : public SystemJournal {
  public:
    bool Send(const AnchorMessage& message) override {
        sent.push_back(message);
        sent.back().entry.uid = ::getuid();
        return true;
    }

    SystemJournalReading Read(const std::string& journal, const std::string& path) override {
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
};

}  // namespace talvik

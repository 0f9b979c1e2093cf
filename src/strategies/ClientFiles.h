#pragma once

#include <string>
#include <vector>

namespace talvik {

// What the client keeps beside its settings file: the file itself, the journal, the backups'
// folder, the records of a run under way, the lock, and the roots and timestamp it accepted.
std::vector<std::string> StatePathsBeside(const std::string& settingsFile);

// The update client's own files: its executable and the libraries it runs with, the maker's
// keys and root, the settings, the journal, the backups and the records. An update that wrote one
// of them could change the program that checks updates, or what it remembers of them.
class ClientFiles {
  public:
    // Those of this process and of `settingsFile`.
    static ClientFiles OfThisClient(const std::string& settingsFile);

    // Whether `path` (absolute) is, or lies in, one of them, however it is spelled: symbolic
    // links and "." or ".." are resolved as far as the path exists.
    bool Holds(const std::string& path) const;

  private:
    std::vector<std::string> files_;    // resolved
    std::vector<std::string> folders_;  // resolved; everything below them counts
};

}  // namespace talvik

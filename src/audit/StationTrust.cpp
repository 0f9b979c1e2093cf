#include "audit/StationTrust.h"

#include <exception>

#include "audit/Journal.h"
#include "audit/Rollback.h"

namespace talvik {

TrustedKeys StationTrustedKeys(const std::string& settingsFile) {
    TrustedKeys trusted;
    try {
        trusted = ReadTrustedKeysFile(TrustedKeysPath());
    } catch (const std::exception& e) {
        // A file we could not even look at may still hold the maker's keys: refuse, never skip.
        trusted = {};
        trusted.present = true;
        trusted.error = std::string("файл доверенных ключей не читается: ") + e.what();
        return trusted;
    }
    if (trusted.present) return trusted;
    try {
        if (ReadVersionHistory(JournalBeside(settingsFile)).signedInstallations) {
            trusted.present = true;
            trusted.error = "файл доверенных ключей исчез после подписанных установок";
        }
    } catch (const JournalError& e) {
        trusted.present = true;
        trusted.error =
            std::string("нет файла доверенных ключей, а журнал не читается: ") + e.what();
    }
    return trusted;
}

}  // namespace talvik

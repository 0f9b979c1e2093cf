/*
 * Runs the rollback as a console command: it loads the settings, passes their file's path and
 * `pathUpdating` to RollBackLastInstallation, and turns the outcome into text and an exit code.
 */
#include "RollbackCommand.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "audit/Rollback.h"
#include "settings/Settings.h"

int RunRollbackCommand(std::ostream& out, std::ostream& err) {
    using namespace talvik;
    const std::string settingsFile = SettingFilePath();
    // With an error code, a failed file check yields false instead of throwing, so it also ends in
    // 2.
    std::error_code error;
    // Loading would create a missing file, and a station without one has nothing installed.
    if (!std::filesystem::is_regular_file(settingsFile, error)) {
        err << "Файл настроек не найден: " << settingsFile << '\n';
        return 2;
    }
    updateSettingStruct settings;
    try {
        LoadSettings(settings);
    } catch (const std::exception& e) {
        err << "Файл настроек не читается: " << e.what() << '\n';
        return 2;
    }
    const RollbackOutcome outcome = RollBackLastInstallation(settingsFile, settings.pathUpdating);
    // Skipped lines go to `err` even when the rollback succeeds; only the exit code tells success
    // from failure.
    for (const DamagedLine& line : outcome.skipped) err << SkippedLineText(line) << '\n';
    (outcome.result == RollbackOutcome::Done ? out : err) << RollbackReport(outcome) << '\n';
    switch (outcome.result) {
        case RollbackOutcome::Done:
            return 0;
        case RollbackOutcome::Nothing:
            return 3;
        default:
            return 1;
    }
}

#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <functional>
#include <sstream>
#include <vector>

#include "RollbackCommand.h"
#include "audit/AuditCommands.h"

namespace {

// A command that replaces the window: its option and what it runs on the settings file.
struct Command {
    QCommandLineOption option;
    std::function<CommandLineRun(const std::string& settingsFile)> run;
};

// The audit commands tell why they cannot run on lines of their own among their findings; those
// lines go to standard error.
CommandLineRun Printed(const talvik::CommandOutcome& outcome) {
    CommandLineRun run{outcome.exitCode, {}, {}};
    for (std::size_t start = 0; start < outcome.output.size();) {
        const std::size_t end = outcome.output.find('\n', start);
        const std::string line = outcome.output.substr(start, end + 1 - start);
        (line.starts_with("cannot run: ") ? run.errors : run.output) += line;
        start = end == std::string::npos ? outcome.output.size() : end + 1;
    }
    return run;
}

std::vector<Command> Commands() {
    return {
        {QCommandLineOption(QStringLiteral("verify"),
                            QStringLiteral("Check the journal, then compare the installed files "
                                           "with it; exit 0 when all match, 1 when some differ "
                                           "or the journal is broken, 2 when it cannot run. A "
                                           "journal that is not anchored is only noted.")),
         [](const std::string& settingsFile) {
             return Printed(talvik::VerifyCommand(settingsFile));
         }},
        {QCommandLineOption(QStringLiteral("check-journal"),
                            QStringLiteral("Check that no line of the journal was edited, "
                                           "inserted or deleted: by its chain, and against the "
                                           "system journal that received every line; exit 0 "
                                           "intact and anchored, 1 broken, 2 when it cannot run, "
                                           "3 intact but not anchored (no system journal, none "
                                           "kept across restarts, or this account may not read "
                                           "it).")),
         [](const std::string& settingsFile) {
             return Printed(talvik::CheckJournalCommand(settingsFile));
         }},
        {QCommandLineOption(QStringLiteral("rollback"),
                            QStringLiteral("Undo the last recorded update without a question; "
                                           "exit 0 when it is undone, 1 when there is nothing to "
                                           "undo or it failed, 2 when it cannot run.")),
         [](const std::string&) {
             std::ostringstream out;
             std::ostringstream err;
             const int code = RunRollbackCommand(out, err);
             return CommandLineRun{code, out.str(), err.str()};
         }},
    };
}

QCommandLineOption HelpOption() {
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                              QStringLiteral("Show this help and exit."));
}

QCommandLineOption VersionOption() {
    return QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                              QStringLiteral("Show the version and exit."));
}

}  // namespace

QString ApplicationVersion() { return QStringLiteral(TALVIK_VERSION); }

CommandLineRun RunCommandLine(const QStringList& arguments, const std::string& settingsFile) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The update client of the SCADA system. Without arguments it opens its "
                       "window; with one of the options below it runs that command without a "
                       "window or a display. Any other argument is refused with this usage and "
                       "exit code 2. The journal lies beside the settings file ") +
        QString::fromStdString(settingsFile) + QStringLiteral("."));
    const QCommandLineOption help = HelpOption();
    const QCommandLineOption version = VersionOption();
    parser.addOption(help);
    parser.addOption(version);
    const std::vector<Command> commands = Commands();
    for (const Command& command : commands) parser.addOption(command.option);

    // An operator who mistyped needs the right spellings more than the window.
    const auto refuse = [&parser](const std::string& why) {
        return CommandLineRun{
            talvik::kCommandCannotRun, {}, why + "\n" + parser.helpText().toStdString()};
    };
    if (!parser.parse(arguments)) return refuse(parser.errorText().toStdString());
    if (parser.isSet(help)) return {0, parser.helpText().toStdString(), {}};
    if (parser.isSet(version)) {
        return {0,
                (QCoreApplication::applicationName() + QStringLiteral(" ") + ApplicationVersion())
                        .toStdString() +
                    "\n",
                {}};
    }
    if (!parser.positionalArguments().isEmpty()) {
        return refuse("Unexpected argument: " +
                      parser.positionalArguments().constFirst().toStdString());
    }
    const Command* chosen = nullptr;
    for (const Command& command : commands) {
        if (!parser.isSet(command.option)) continue;
        if (chosen != nullptr) return refuse("Give one command at a time.");
        chosen = &command;
    }
    if (chosen == nullptr) return refuse("No command given.");
    return chosen->run(settingsFile);
}

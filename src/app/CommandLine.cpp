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
    std::function<talvik::CommandOutcome(const std::string& settingsFile)> run;
};

std::vector<Command> Commands() {
    return {
        {QCommandLineOption(QStringLiteral("verify"),
                            QStringLiteral("Compare the installed files with the journal; exit "
                                           "0 when all match, 1 when some differ, 2 when it "
                                           "cannot run.")),
         talvik::VerifyCommand},
        {QCommandLineOption(QStringLiteral("check-journal"),
                            QStringLiteral("Check that no line of the journal was edited, "
                                           "inserted or deleted; exit 0 intact, 1 broken, 2 when "
                                           "it cannot run.")),
         talvik::CheckJournalCommand},
        {QCommandLineOption(QStringLiteral("rollback"),
                            QStringLiteral("Undo the last recorded update without a question; "
                                           "exit 0 when it is undone, 1 when there is nothing to "
                                           "undo or it failed, 2 when it cannot run.")),
         [](const std::string&) {
             std::ostringstream out;
             std::ostringstream err;
             const int code = RunRollbackCommand(out, err);
             return talvik::CommandOutcome{code, out.str() + err.str()};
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

QStringList Spellings(const QCommandLineOption& option) {
    QStringList spellings;
    for (const QString& name : option.names()) {
        spellings << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    }
    return spellings;
}

}  // namespace

QString ApplicationVersion() { return QStringLiteral(TALVIK_VERSION); }

bool WantsCommandLine(const QStringList& arguments) {
    QStringList spellings = Spellings(HelpOption()) + Spellings(VersionOption());
    for (const Command& command : Commands()) spellings += Spellings(command.option);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (spellings.contains(arguments[i])) return true;
    }
    return false;
}

CommandLineRun RunCommandLine(const QStringList& arguments, const std::string& settingsFile) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The update client of the SCADA system. Without options it opens its "
                       "window; with one of the options below it runs that command without a "
                       "window or a display. The journal lies beside the settings file ") +
        QString::fromStdString(settingsFile) + QStringLiteral("."));
    const QCommandLineOption help = HelpOption();
    const QCommandLineOption version = VersionOption();
    parser.addOption(help);
    parser.addOption(version);
    const std::vector<Command> commands = Commands();
    for (const Command& command : commands) parser.addOption(command.option);

    const std::string tryHelp = "Try '" + arguments.value(0).toStdString() + " --help'.\n";
    if (!parser.parse(arguments)) {
        return {talvik::kCommandCannotRun, {}, parser.errorText().toStdString() + "\n" + tryHelp};
    }
    if (parser.isSet(help)) return {0, parser.helpText().toStdString(), {}};
    if (parser.isSet(version)) {
        return {0,
                (QCoreApplication::applicationName() + QStringLiteral(" ") + ApplicationVersion())
                        .toStdString() +
                    "\n",
                {}};
    }
    if (!parser.positionalArguments().isEmpty()) {
        return {talvik::kCommandCannotRun,
                {},
                "Unexpected argument: " + parser.positionalArguments().constFirst().toStdString() +
                    "\n" + tryHelp};
    }
    const Command* chosen = nullptr;
    for (const Command& command : commands) {
        if (!parser.isSet(command.option)) continue;
        if (chosen != nullptr) {
            return {talvik::kCommandCannotRun, {}, "Give one command at a time.\n" + tryHelp};
        }
        chosen = &command;
    }
    if (chosen == nullptr) return {talvik::kCommandCannotRun, {}, tryHelp};
    const talvik::CommandOutcome outcome = chosen->run(settingsFile);
    // Why a command cannot run goes to standard error; its findings go to standard output.
    CommandLineRun run{outcome.exitCode, {}, {}};
    for (std::size_t start = 0; start < outcome.output.size();) {
        const std::size_t end = outcome.output.find('\n', start);
        const std::string line = outcome.output.substr(start, end + 1 - start);
        (line.starts_with("cannot run: ") ? run.errors : run.output) += line;
        start = end == std::string::npos ? outcome.output.size() : end + 1;
    }
    return run;
}

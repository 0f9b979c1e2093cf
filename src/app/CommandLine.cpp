/*
 * Turns the program's arguments into one command and hands back its exit code and both texts as a
 * CommandLineRun, printing nothing itself. RunCommandLine feeds the parser from the table built by
 * Commands, answers parse errors, help, version and stray words in that order, then calls the
 * function of the one command given. Verification and rollback pass through Locked and hold the
 * station's lock while they run; the journal check and the status do without it. The three
 * reporting commands return through Printed, which splits their text between the two outputs.
 */
#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "RollbackCommand.h"
#include "audit/AuditCommands.h"
#include "audit/StationLock.h"
#include "audit/StatusCommand.h"

namespace {

// What every command is given: the settings file and how long it may wait for the station's lock.
struct CommandContext {
    std::string settingsFile;
    std::chrono::milliseconds wait{0};
    // Read by the three reporting commands; rollback ignores it.
    bool json = false;
};

// A command that replaces the window: its option and what it runs.
struct Command {
    // Serves twice: it is registered with the parser, and later asked for with isSet.
    QCommandLineOption option;
    std::function<CommandLineRun(const CommandContext&)> run;
};

// Runs `body` under the station's lock, taken for `step`; a lock that stays held past --wait is a
// command that cannot run now.
CommandLineRun Locked(const CommandContext& context, const char* step,
                      const std::function<CommandLineRun()>& body) {
    std::string busy;
    // A named local keeps the lock until `body` has returned; an unnamed temporary would let it go
    // before the work began.
    const std::optional<talvik::StationLock> lock =
        talvik::StationLock::Take(context.settingsFile, step, context.wait, busy);
    // `busy` was filled by Take and becomes the whole error text; `body` is not run.
    if (!lock) return {talvik::kCommandCannotRun, {}, busy + "\n"};
    return body();
}

// The audit commands tell why they cannot run on lines of their own among their findings; those
// lines go to standard error. With `json` the findings go out as the command's JSON object.
CommandLineRun Printed(const talvik::CommandOutcome& outcome, bool json = false) {
    CommandLineRun run{outcome.exitCode, {}, {}};
    for (std::size_t start = 0; start < outcome.output.size();) {
        const std::size_t end = outcome.output.find('\n', start);
        // A last line without '\n' gives npos: `end + 1` wraps to 0, and 0 minus `start` is a huge
        // unsigned count that substr cuts to the rest. For "a\nb" the first pass takes "a\n" and
        // moves to 2, the second takes "b" and ends at 3.
        const std::string line = outcome.output.substr(start, end + 1 - start);
        (line.starts_with("cannot run: ") ? run.errors : run.output) += line;
        start = end == std::string::npos ? outcome.output.size() : end + 1;
    }
    // JSON replaces the findings only; the "cannot run: " lines stay in `errors`. A command that
    // left its JSON empty keeps its plain lines.
    if (json && !outcome.json.empty()) run.output = outcome.json;
    return run;
}

// A new command needs only an entry here: registration, the help text and the choice in
// RunCommandLine all go through this list.
std::vector<Command> Commands() {
    return {
        {QCommandLineOption(QStringLiteral("verify"),
                            QStringLiteral("Check the journal, then compare the installed files "
                                           "with it; exit 0 when all match, 1 when some differ "
                                           "or the journal is broken, 2 when it cannot run. A "
                                           "journal that is not anchored is only noted.")),
         [](const CommandContext& context) {
             // The inner lambda borrows `context` by reference, which holds because Locked calls
             // it before returning.
             return Locked(context, talvik::kVerifyingStep, [&] {
                 return Printed(talvik::VerifyCommand(context.settingsFile), context.json);
             });
         }},
        {QCommandLineOption(QStringLiteral("check-journal"),
                            QStringLiteral("Check that no line of the journal was edited, "
                                           "inserted or deleted: by its chain, and against the "
                                           "system journal that received every line; exit 0 "
                                           "intact and anchored, 1 broken, 2 when it cannot run, "
                                           "3 intact but not anchored (no system journal, none "
                                           "kept across restarts, or this account may not read "
                                           "it).")),
         [](const CommandContext& context) {
             // No lock is taken here, so --wait has no effect on this command.
             return Printed(talvik::CheckJournalCommand(context.settingsFile), context.json);
         }},
        {QCommandLineOption(QStringLiteral("status"),
                            QStringLiteral("Print the installed version, the last run, the last "
                                           "verification, the next scheduled run and whether "
                                           "signatures are checked; exit 0 when all is well, 1 "
                                           "when it needs attention, 2 when it cannot run.")),
         [](const CommandContext& context) {
             return Printed(talvik::StatusCommand(context.settingsFile), context.json);
         }},
        {QCommandLineOption(QStringLiteral("rollback"),
                            QStringLiteral("Undo the last recorded update without a question; "
                                           "exit 0 when it is undone, 1 when it failed, 2 when "
                                           "it cannot run, 3 when there is nothing to undo.")),
         [](const CommandContext& context) {
             // The output skips Printed, as RunRollbackCommand already separates its two streams;
             // the string streams catch both for the caller to print.
             return Locked(context, talvik::kRollingBackStep, [] {
                 std::ostringstream out;
                 std::ostringstream err;
                 const int code = RunRollbackCommand(out, err);
                 return CommandLineRun{code, out.str(), err.str()};
             });
         }},
    };
}

// An ordinary option rather than the parser's built-in one: RunCommandLine answers it and returns
// the text to its caller.
QCommandLineOption HelpOption() {
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                              QStringLiteral("Show this help and exit."));
}

QCommandLineOption VersionOption() {
    return QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                              QStringLiteral("Show the version and exit."));
}

}  // namespace

// TALVIK_VERSION must expand to a quoted string literal, since QStringLiteral works on literals
// alone.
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
    // Must outlive `chosen`, which points into it, and must not grow once that pointer is set.
    const std::vector<Command> commands = Commands();
    for (const Command& command : commands) parser.addOption(command.option);
    // The third argument, the value's name, is what makes the parser expect a value after --wait.
    const QCommandLineOption wait(
        QStringLiteral("wait"),
        QStringLiteral("Wait at most SECONDS (default 0) while an installation, a rollback or a "
                       "verification runs; then exit 2 saying which."),
        QStringLiteral("SECONDS"));
    parser.addOption(wait);
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("With --status, --verify or --check-journal: "
                                                 "print one JSON object instead of lines."));
    parser.addOption(json);

    // An operator who mistyped needs the right spellings more than the window.
    const auto refuse = [&parser](const std::string& why) {
        // The usage is built when a refusal happens, so it lists the options added up to then;
        // call this only after the last addOption.
        return CommandLineRun{
            talvik::kCommandCannotRun, {}, why + "\n" + parser.helpText().toStdString()};
    };
    // parse() reports failure to this code, whereas process() would print the error and end the
    // program. An unknown option or a --wait without a value stops here, even beside --help.
    if (!parser.parse(arguments)) return refuse(parser.errorText().toStdString());
    // Help wins over a command given with it: "--help --rollback" only prints the usage.
    if (parser.isSet(help)) return {0, parser.helpText().toStdString(), {}};
    if (parser.isSet(version)) {
        return {0,
                (QCoreApplication::applicationName() + QStringLiteral(" ") + ApplicationVersion())
                        .toStdString() +
                    "\n",
                {}};
    }
    // Catches a command typed without its dashes, such as "verify", before a command can be
    // chosen.
    if (!parser.positionalArguments().isEmpty()) {
        return refuse("Unexpected argument: " +
                      parser.positionalArguments().constFirst().toStdString());
    }
    const Command* chosen = nullptr;
    for (const Command& command : commands) {
        if (!parser.isSet(command.option)) continue;
        // Two different commands are refused before either runs. The same one twice passes,
        // because isSet does not count.
        if (chosen != nullptr) return refuse("Give one command at a time.");
        chosen = &command;
    }
    // Reached with only --json or --wait, and also with no arguments at all, so a caller that
    // wants the window must decide that before calling.
    if (chosen == nullptr) return refuse("No command given.");
    CommandContext context{settingsFile};
    context.json = parser.isSet(json);
    if (parser.isSet(wait)) {
        bool number = false;
        const int seconds = parser.value(wait).toInt(&number);
        // toInt clears `number` for text and for values too large for an int, so "abc" and
        // "99999999999" are refused here, as is "--wait=-5". The check applies even to commands
        // that take no lock.
        if (!number || seconds < 0) return refuse("--wait takes a number of seconds.");
        // Converts to milliseconds: 5 becomes 5000.
        context.wait = std::chrono::seconds(seconds);
    }
    return chosen->run(context);
}

// The real executable as an unattended station runs it: no display, exit codes and printed lines.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/StationLock.h"
#include "audit/SystemJournal.h"
#include "platform/Privileges.h"
#include "signing/Manifest.h"

using namespace talvik;

namespace {

// Holds what one process run left behind. Run fills it in member order, so a new field belongs at
// the end. An exit code on this platform is 0 to 255, so -1 cannot be mistaken for one.
struct Ran {
    int exitCode = -1;  // also when it crashed (a window without a display aborts) or hung
    QString output;
    QString errors;
};

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before a client started next reads it.
void Write(const QString& path, const std::string& text) {
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

// Returns the bytes unchanged, so a file can later be put back exactly; a file that cannot be
// opened gives an empty string.
std::string Read(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What the client says of the journal's anchoring on this station: nothing where it can read the
// system journal, why not otherwise.
QString NotAnchoredNote() {
    // Asked from the test process on the same machine, so the expected output follows whatever
    // this host offers. An empty result doubles as "anchored" for the caller that picks the exit
    // code.
    const SystemJournalReading reading = StationSystemJournal().Read({}, "/");
    if (reading.readable) return {};
    return QStringLiteral("journal not anchored: ") + QString::fromStdString(reading.whyNot) +
           QStringLiteral("\n");
}

}  // namespace

// Starts the built client as a child process and compares its exit code, standard output and
// standard error with exact texts. The test functions share one temporary folder with the client's
// copy, settings, journal and lock, and they run in the order declared. Each therefore sees what
// the one before it left: the first need a folder without settings, and later ones rewrite the
// settings and drop the journal before they start. Moving a function can change what the others
// find.
class CommandLineTest : public QObject {
    Q_OBJECT

  private:
    // Deleted with its contents when the test object is destroyed.
    QTemporaryDir dir;
    QString exe;

    QString At(const QString& name) const { return dir.filePath(name); }

    // Runs the copy beside the settings file, where the client looks for them, without any
    // display: a window would abort the process.
    Ran Run(const QStringList& arguments) const {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // QT_QPA_PLATFORM goes too: a value such as "offscreen" would let a window open without a
        // display, and the test would no longer notice it.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(QString::fromLatin1(name));
        }
        process.setProcessEnvironment(environment);
        process.start(exe, arguments);
        // An exit code means something only after a normal exit, so a crash, a failed start and a
        // run past 60 seconds all become -1. While it waits, QProcess drains both pipes, so a
        // client that prints a lot does not block.
        const bool ended =
            process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
        return {ended ? process.exitCode() : -1, QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Where the expected texts say {help}, {ini} or {journal}.
    QString Expanded(QString text) const {
        // With the temporary folder at /tmp/x, "no settings file {ini}" becomes "no settings file
        // /tmp/x/settingUpdateClient.ini". Text without a placeholder passes through unchanged.
        return text.replace(QStringLiteral("{help}"), help)
            .replace(QStringLiteral("{ini}"), At(QStringLiteral("settingUpdateClient.ini")))
            .replace(QStringLiteral("{journal}"), At(QString::fromLatin1(kJournalFileName)));
    }

    // Empty until initTestCase has run the client with -h; afterwards it is the expected output of
    // --help and the tail of the usage errors.
    QString help;

  private slots:
    // QtTest calls this before the other functions and runs none of them if it fails, so they may
    // rely on the copy and on the help text.
    void initTestCase() {
        QVERIFY(dir.isValid());
        exe = At(QStringLiteral("talvik-update-client"));
        // QFile::copy carries the permissions over, so the copy stays executable. It refuses to
        // overwrite, which does not matter in a new folder.
        QVERIFY(QFile::copy(QStringLiteral(CLIENT_EXE), exe));
        const Ran ran = Run({QStringLiteral("-h")});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.errors, QString());
        help = ran.output;
    }

    void helpListsEveryOption() {
        for (const char* option : {"--verify", "--check-journal", "--rollback", "--version"}) {
            QVERIFY2(help.contains(QString::fromLatin1(option)), qPrintable(help));
        }
    }

    // Every command a station runs without a display, and every way to get the command line
    // wrong: an exit code of its own, never a window, and each text on its stream. Runs before
    // the settings file exists.
    void withoutADisplay_data() {
        // Names and types must match the QFETCH lines of withoutADisplay, and their order must
        // match the order in which the row helper streams its values.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");
        const auto row = [](const char* name, const QStringList& arguments, int exitCode,
                            const QString& output, const QString& errors) {
            QTest::newRow(name) << arguments << exitCode << output << errors;
        };
        const QString none;
        // The help was captured with -h, so this row also proves that both spellings print the
        // same text.
        row("help", {QStringLiteral("--help")}, 0, QStringLiteral("{help}"), none);
        row("version", {QStringLiteral("--version")}, 0,
            QStringLiteral("talvik-update-client %1\n").arg(QStringLiteral(TALVIK_VERSION)), none);
        row("verify", {QStringLiteral("--verify")}, 2, none,
            QStringLiteral("cannot run: no settings file {ini}\n"));
        // Rows share the folder and run in order, so this one also shows that the failed --verify
        // before it left no journal behind.
        row("check-journal", {QStringLiteral("--check-journal")}, 2, none,
            QStringLiteral("cannot run: no journal {journal}\n"));
        row("rollback", {QStringLiteral("--rollback")}, 2, none,
            QStringLiteral("Файл настроек не найден: {ini}\n"));
        row("typo", {QStringLiteral("--verfy")}, 2, none,
            QStringLiteral("Unknown option 'verfy'.\n{help}"));
        row("unknown option", {QStringLiteral("--bogus")}, 2, none,
            QStringLiteral("Unknown option 'bogus'.\n{help}"));
        row("unknown option=argument", {QStringLiteral("--bogus=1")}, 2, none,
            QStringLiteral("Unknown option 'bogus'.\n{help}"));
        // The stray "1" would be a positional argument, but only the unknown option is reported.
        row("unknown option and argument", {QStringLiteral("--bogus"), QStringLiteral("1")}, 2,
            none, QStringLiteral("Unknown option 'bogus'.\n{help}"));
        // Exit code 2 alone would not tell this from a --verify that ran and found no settings;
        // the text shows that the command was never begun.
        row("unknown option after a command",
            {QStringLiteral("--verify"), QStringLiteral("--bogus")}, 2, none,
            QStringLiteral("Unknown option 'bogus'.\n{help}"));
        row("command with an argument", {QStringLiteral("--verify=all")}, 2, none,
            QStringLiteral("Unexpected value after '--verify'.\n{help}"));
        row("positional argument", {QStringLiteral("install")}, 2, none,
            QStringLiteral("Unexpected argument: install\n{help}"));
        // With a single dash the parser reads a cluster of one-letter options, hence five names. A
        // QApplication would have taken "-style Fusion" out of the arguments for itself.
        row("option of Qt's window", {QStringLiteral("-style"), QStringLiteral("Fusion")}, 2, none,
            QStringLiteral("Unknown options: s, t, y, l, e.\n{help}"));
        row("two commands", {QStringLiteral("--verify"), QStringLiteral("--rollback")}, 2, none,
            QStringLiteral("Give one command at a time.\n{help}"));
        // "--" only ends the options, so the argument list is not empty and yet names no command.
        row("no command", {QStringLiteral("--")}, 2, none,
            QStringLiteral("No command given.\n{help}"));
    }

    void withoutADisplay() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, errors);
        const Ran ran = Run(arguments);
        // Checked first and with standard error in the message, because a bare pair of differing
        // numbers would not show why the client stopped.
        QVERIFY2(ran.exitCode == exitCode,
                 qPrintable(QStringLiteral("exit code %1, standard error:\n%2")
                                .arg(ran.exitCode)
                                .arg(ran.errors)));
        QCOMPARE(ran.output, Expanded(output));
        QCOMPARE(ran.errors, Expanded(errors));
    }

    // One long scenario in which the steps depend on each other: the journal's line count, the
    // files on disk and the backup all carry over from one command to the next.
    void verifyCheckTheJournalAndRollBack() {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("install/bin")));
        Write(At(QStringLiteral("settingUpdateClient.ini")),
              "[Main]\npathUpdating=" + At(QStringLiteral("install")).toStdString() +
                  "\nid_version=42\n");
        // Settings exist now but no update is recorded, which gives 3 and not the 2 of a command
        // that could not run. The count of 5 journal lines further down shows that this attempt
        // adds none.
        Ran ran = Run({QStringLiteral("--rollback")});
        QCOMPARE(ran.output, QString());
        QCOMPARE(ran.errors, QStringLiteral("Откатывать нечего: нет записанных обновлений\n"));
        QCOMPARE(ran.exitCode, 3);

        const Journal journal(At(QString::fromLatin1(kJournalFileName)).toStdString());
        // The journal names files with backslashes relative to pathUpdating, so "bin\a.dll" stands
        // for install/bin/a.dll. The sizes come out as 1 and 2, and the edit of the journal below
        // relies on the 2.
        for (const auto& [nameApp, contents] :
             {std::pair<std::string, std::string>{"bin\\a.dll", "A"}, {"b.txt", "BB"}}) {
            journal.Append(JournalLine("file")
                               .Text("nameApp", nameApp)
                               .Text("result", "Успешно обновлено")
                               .Text("sha256", Sha256OfBytes(contents))
                               .Number("size", static_cast<long long>(contents.size()))
                               .Number("to", 42));
        }
        // The rollback at the end takes its numbers from here: it undoes update 42 and reports
        // version 41.
        journal.Append(JournalLine("record").Number("from", 41).Number("to", 42));
        Write(At(QStringLiteral("install/bin/a.dll")), "A");
        Write(At(QStringLiteral("install/b.txt")), "BB");
        const QString note = NotAnchoredNote();
        // Without a system journal the journal cannot be anchored, and the client must say so.
        if (!QFile::exists(QStringLiteral("/run/systemd/journal/socket"))) {
            QCOMPARE(note, QStringLiteral("journal not anchored: no system journal runs on this "
                                          "station (/run/systemd/journal/socket is absent), so no "
                                          "line went to one\n"));
        }
        ran = Run({QStringLiteral("--verify")});
        // A note for --verify, not a finding.
        QCOMPARE(ran.output, note + QStringLiteral("checked 2 files: 0 missing, 0 changed\n"));
        QCOMPARE(ran.exitCode, 0);

        // "Z" is as long as "A", so the size still matches and only the hash can reveal the
        // change.
        Write(At(QStringLiteral("install/bin/a.dll")), "Z");
        QVERIFY(QFile::remove(At(QStringLiteral("install/b.txt"))));
        ran = Run({QStringLiteral("--verify")});
        // b.txt comes first although it was journalled second, so the findings do not follow the
        // order of the journal.
        QCOMPARE(ran.output, note + QStringLiteral("missing b.txt\nchanged bin\\a.dll: SHA-256 "
                                                   "differs from the installed file's\nchecked 2 "
                                                   "files: 1 missing, 1 changed\n"));
        QCOMPARE(ran.exitCode, 1);

        ran = Run({QStringLiteral("--check-journal")});
        // Two "file", a "record" and two "verify". A chain that holds is not enough for exit 0.
        if (note.isEmpty()) {
            QCOMPARE(ran.output,
                     QStringLiteral("journal intact: 5 lines, anchored in the system journal\n"));
            QCOMPARE(ran.exitCode, 0);
        } else {
            // Three outcomes stay apart: 0 for a chain that holds and is anchored, 3 for one that
            // holds without an anchor, 1 for a broken one.
            QCOMPARE(ran.output, QStringLiteral("journal intact: 5 lines\n") + note);
            QCOMPARE(ran.exitCode, 3);
        }
        const std::string intact = Read(At(QString::fromLatin1(kJournalFileName)));
        std::string text = intact;
        text.replace(text.find("\"size\":2"), 8, "\"size\":3");
        Write(At(QString::fromLatin1(kJournalFileName)), text);
        ran = Run({QStringLiteral("--check-journal")});
        QVERIFY2(ran.output.startsWith(QStringLiteral("journal broken at line 3 of 5: \"prev\" is "
                                                      "not the SHA-256 of the line before it\n")),
                 qPrintable(ran.output));
        QCOMPARE(ran.exitCode, 1);

        // The rollback needs the unbroken journal back, byte for byte.
        Write(At(QString::fromLatin1(kJournalFileName)), intact);
        // b.txt is absent from the disk at this moment and is kept with false; the rollback then
        // deletes it and has nothing to restore, hence the counts 0 and 1. bin\a.dll is not kept,
        // so it is in neither count.
        VersionBackup(
            BackupDirectoryBeside(At(QStringLiteral("settingUpdateClient.ini")).toStdString()), 42)
            .Keep({{At(QStringLiteral("install/b.txt")).toStdString(), false}});
        Write(At(QStringLiteral("install/b.txt")), "BB");
        ran = Run({QStringLiteral("--rollback")});
        QCOMPARE(ran.output,
                 QStringLiteral("Откат обновления 42 выполнен: версия 41, "
                                "восстановлено файлов 0, удалено 1; обновление 42 не будет "
                                "установлено снова, пока оператор не запросит его сам\n"));
        QCOMPARE(ran.errors, QString());
        QCOMPARE(ran.exitCode, 0);
        QVERIFY(!QFile::exists(At(QStringLiteral("install/b.txt"))));
    }

    // One installation, rollback or verification at a time, across processes.
    void commandsWaitTheirTurn() {
        const QString ini = At(QStringLiteral("settingUpdateClient.ini"));
        Write(ini, "[Main]\npathUpdating=" + dir.path().toStdString() + "\n");
        // Without recorded updates the rollback at the end has a predictable result: nothing to
        // undo, exit code 3.
        QFile::remove(At(QString::fromLatin1(kJournalFileName)));
        // The lock the command makes is one the next operator of the group can take too.
        const QString lockFile = At(QStringLiteral("update.lock"));
        // Earlier commands may have left a lock file; its mode is worth checking only if the
        // client creates the file now.
        QFile::remove(lockFile);
        Run({QStringLiteral("--verify")});
        struct stat made {};
        QCOMPARE(::stat(lockFile.toLocal8Bit().constData(), &made), 0);
        // Under the common umask 022 a plainly created file gets at most 0644 (0666 without 022),
        // so the group's write bit does not come by default.
        QCOMPARE(made.st_mode & 0777, 0664u);
        std::string busy;
        // The test process itself plays the installation. A wait of zero seconds makes a lock that
        // is already held fail at once, with the reason in busy.
        std::optional<StationLock> installing =
            StationLock::Take(ini.toStdString(), kInstallingStep, std::chrono::seconds(0), busy);
        QVERIFY2(installing.has_value(), busy.c_str());
        for (const char* command : {"--verify", "--rollback"}) {
            const Ran ran = Run({QString::fromLatin1(command)});
            QCOMPARE(ran.exitCode, 2);
            QCOMPARE(ran.output, QString());
            QCOMPARE(ran.errors, QStringLiteral("занято: идёт установка\n"));
        }
        QCOMPARE(Run({QStringLiteral("--rollback"), QStringLiteral("--wait"), QStringLiteral("x")})
                     .exitCode,
                 2);

        // A command that waits goes on once the lock is let go.
        QProcess waiting;
        // Run would block until the client ends, but the lock has to be released while the client
        // is alive, so the process is handled here directly.
        waiting.start(
            exe, {QStringLiteral("--rollback"), QStringLiteral("--wait"), QStringLiteral("60")});
        QVERIFY(waiting.waitForStarted());
        // The client may not have reached the lock yet. Either way it gets the lock within its
        // wait, so the result does not depend on timing.
        installing.reset();
        QVERIFY(waiting.waitForFinished(60000));
        // 3 is the rollback's own answer, "nothing to undo"; a client that gave up on the lock
        // would return 2.
        QCOMPARE(waiting.exitCode(), 3);
        QCOMPARE(QString::fromUtf8(waiting.readAllStandardError()),
                 QStringLiteral("Откатывать нечего: нет записанных обновлений\n"));
    }

    // What a monitoring system reads: the station's state and an exit code that says whether to
    // look.
    void statusTellsWhetherTheStationNeedsAttention() {
        const QString ini = At(QStringLiteral("settingUpdateClient.ini"));
        // autoStart=0 is what leaves the status without a next scheduled run, and id_version
        // supplies the installed version.
        Write(ini, "[Main]\npathUpdating=" + dir.path().toStdString() +
                       "\nautoStart=0\nid_version=42\n");
        const std::string journal = At(QString::fromLatin1(kJournalFileName)).toStdString();
        QFile::remove(QString::fromStdString(journal));
        Journal(journal).Append(
            JournalLine("outcome").Number("to", 42).Text("result", "Обновление 42 установлено"));
        // No keys: signatures are not checked, which a monitoring system must hear of.
        Ran ran = Run({QStringLiteral("--status")});
        QCOMPARE(ran.exitCode, 1);
        // What stands between "last run: " and the result is not compared, so the output is
        // checked in pieces.
        QVERIFY2(ran.output.startsWith(QStringLiteral("installed version: 42\nlast run: ")),
                 qPrintable(ran.output));
        QVERIFY(ran.output.contains(QStringLiteral(" Обновление 42 установлено\n")));
        QVERIFY(ran.output.contains(QStringLiteral(
            "next scheduled run: none, the reader thread does not start by itself\n")));
        // Matching the very end of the output proves that the missing keys are the only reason
        // given.
        QVERIFY(ran.output.endsWith(
            QStringLiteral("status: attention\n  signatures not checked: no trusted keys\n")));

        // A failed update to 43 becomes the last run while the installed version stays 42, which
        // shows that the two come from different places.
        Journal(journal).Append(JournalLine("outcome").Number("to", 43).Text(
            "result", "Обновление 43 не установлено: обмен с сервером не удался"));
        Journal(journal).Append(
            JournalLine("verify").Number("checked", 2).Number("missing", 1).Number("changed", 0));
        ran = Run({QStringLiteral("--status"), QStringLiteral("--json")});
        QCOMPARE(ran.exitCode, 1);
        // Output that is not valid JSON yields an empty object, so the comparisons below fail
        // instead of crashing.
        const QJsonObject status = QJsonDocument::fromJson(ran.output.toUtf8()).object();
        QCOMPARE(status.value(QStringLiteral("installedVersion")).toInt(), 42);
        QCOMPARE(status.value(QStringLiteral("lastRun")).toObject().value(QStringLiteral("result")),
                 QJsonValue(QStringLiteral("Обновление 43 не установлено: обмен с сервером не "
                                           "удался")));
        QCOMPARE(status.value(QStringLiteral("lastVerification"))
                     .toObject()
                     .value(QStringLiteral("missing"))
                     .toInt(),
                 1);
        // The missing keys were one reason before; the failed update and the verification with a
        // missing file bring it to three.
        QCOMPARE(status.value(QStringLiteral("attention")).toArray().size(), 3);
        // An absent key would give an undefined value, for which isNull is false, so the key must
        // be there with an explicit null.
        QVERIFY(status.value(QStringLiteral("nextScheduledRun")).isNull());

        QFile::remove(ini);
        QCOMPARE(Run({QStringLiteral("--status")}).exitCode, 2);
    }

    // Without the station's account, root refuses state that an operator could have forged.
    void rootRefusesStateOthersMayChange() {
        // Changing the folder's owner below needs root as well, so other accounts skip the whole
        // function.
        if (::geteuid() != 0) QSKIP("only root's commands are refused so");
        if (::getpwnam(kStationUser) != nullptr)
            QSKIP("root's commands become the station's account");
        const std::string folder = dir.path().toStdString();
        QCOMPARE(::chown(folder.c_str(), 0, 65534), 0);
        // The group now has write permission and is not root's, which is the condition the client
        // must refuse.
        QCOMPARE(::chmod(folder.c_str(), 02770), 0);
        const Ran ran = Run({QStringLiteral("--verify")});
        // Put back before the first comparison on the client's result: a failing QCOMPARE returns
        // at once and would leave the folder open to that group.
        QCOMPARE(::chmod(folder.c_str(), 0700), 0);
        QCOMPARE(::chown(folder.c_str(), 0, 0), 0);
        QCOMPARE(ran.exitCode, 2);
        QCOMPARE(ran.output, QString());
        QVERIFY2(
            ran.errors.startsWith(QStringLiteral("cannot run as root: ") + dir.path() +
                                  QStringLiteral(" can be changed by accounts other than root")),
            qPrintable(ran.errors));
        // The preceding test removed the settings file, so this run may still fail; only the
        // refusal of root must be gone.
        const Ran after = Run({QStringLiteral("--verify")});
        QVERIFY2(!after.errors.startsWith(QStringLiteral("cannot run as root")),
                 qPrintable(after.errors));
    }
};

// Creates a QCoreApplication, so the test program needs no display either.
QTEST_GUILESS_MAIN(CommandLineTest)

#include "CommandLineTest.moc"

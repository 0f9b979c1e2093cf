// The real executable as an unattended station runs it: no display, exit codes and printed lines.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <iterator>
#include <string>

#include "audit/Journal.h"
#include "signing/Manifest.h"

using namespace talvik;

namespace {

struct Ran {
    int exitCode = -1;
    QString output;
    QString errors;
};

void Write(const QString& path, const std::string& text) {
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

std::string Read(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

class CommandLineTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    QString exe;

    QString At(const QString& name) const { return dir.filePath(name); }

    // Runs the copy beside the settings file, where the client looks for them, without any
    // display: a window would abort the process.
    Ran Run(const QStringList& arguments) const {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(QString::fromLatin1(name));
        }
        process.setProcessEnvironment(environment);
        process.start(exe, arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            return {};
        }
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        exe = At(QStringLiteral("talvik-update-client"));
        QVERIFY(QFile::copy(QStringLiteral(CLIENT_EXE), exe));
    }

    void helpAndVersion() {
        const Ran version = Run({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.output,
                 QStringLiteral("talvik-update-client %1\n").arg(QStringLiteral(TALVIK_VERSION)));
        const Ran help = Run({QStringLiteral("-h")});
        QCOMPARE(help.exitCode, 0);
        for (const char* option : {"--verify", "--check-journal", "--version"}) {
            QVERIFY2(help.output.contains(QString::fromLatin1(option)), qPrintable(help.output));
        }
        const Ran unknown = Run({QStringLiteral("--verify"), QStringLiteral("--bogus")});
        QCOMPARE(unknown.exitCode, 2);
        QVERIFY2(unknown.errors.contains(QStringLiteral("bogus")), qPrintable(unknown.errors));
    }

    void verifyAndCheckTheJournal() {
        const QString noSettings = Run({QStringLiteral("--verify")}).errors;
        QCOMPARE(noSettings, QStringLiteral("cannot run: no settings file %1\n")
                                 .arg(At(QStringLiteral("settingUpdateClient.ini"))));
        QCOMPARE(Run({QStringLiteral("--check-journal")}).exitCode, 2);  // no journal

        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("install/bin")));
        Write(At(QStringLiteral("settingUpdateClient.ini")),
              "[Main]\npathUpdating=" + At(QStringLiteral("install")).toStdString() + "\n");
        const Journal journal(At(QString::fromLatin1(kJournalFileName)).toStdString());
        for (const auto& [nameApp, contents] :
             {std::pair<std::string, std::string>{"bin\\a.dll", "A"}, {"b.txt", "BB"}}) {
            journal.Append(JournalLine("file")
                               .Text("nameApp", nameApp)
                               .Text("result", "Успешно обновлено")
                               .Text("sha256", Sha256OfBytes(contents))
                               .Number("size", static_cast<long long>(contents.size()))
                               .Number("to", 42));
        }
        Write(At(QStringLiteral("install/bin/a.dll")), "A");
        Write(At(QStringLiteral("install/b.txt")), "BB");
        Ran ran = Run({QStringLiteral("--verify")});
        QCOMPARE(ran.output, QStringLiteral("checked 2 files: 0 missing, 0 changed\n"));
        QCOMPARE(ran.exitCode, 0);

        Write(At(QStringLiteral("install/bin/a.dll")), "Z");
        QVERIFY(QFile::remove(At(QStringLiteral("install/b.txt"))));
        ran = Run({QStringLiteral("--verify")});
        QCOMPARE(ran.output, QStringLiteral("missing b.txt\nchanged bin\\a.dll: SHA-256 differs "
                                            "from the installed file's\nchecked 2 files: 1 "
                                            "missing, 1 changed\n"));
        QCOMPARE(ran.exitCode, 1);

        ran = Run({QStringLiteral("--check-journal")});
        QCOMPARE(ran.output, QStringLiteral("journal intact: 4 lines\n"));  // and two "verify"
        QCOMPARE(ran.exitCode, 0);
        std::string text = Read(At(QString::fromLatin1(kJournalFileName)));
        text.replace(text.find("\"size\":2"), 8, "\"size\":3");
        Write(At(QString::fromLatin1(kJournalFileName)), text);
        ran = Run({QStringLiteral("--check-journal")});
        QCOMPARE(ran.output, QStringLiteral("journal broken at line 3 of 4: \"prev\" is not the "
                                            "SHA-256 of the line before it\n"));
        QCOMPARE(ran.exitCode, 1);
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)

#include "CommandLineTest.moc"

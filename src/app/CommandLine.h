#pragma once

#include <QString>
#include <QStringList>
#include <string>

// What a command given on the command line printed and how it ended.
struct CommandLineRun {
    int exitCode = 0;
    std::string output;  // for standard output
    std::string errors;  // for standard error
};

// The version CMake's project carries.
QString ApplicationVersion();

// Whether `arguments` (the program's name first) ask for a command instead of the window; such a
// command needs no display.
bool WantsCommandLine(const QStringList& arguments);

// Parses `arguments` and runs the command they ask for on the installation that `settingsFile`
// belongs to. Needs a QCoreApplication.
CommandLineRun RunCommandLine(const QStringList& arguments, const std::string& settingsFile);

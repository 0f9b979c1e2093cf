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

// Parses `arguments` (the program's name first) and runs the command they ask for on the
// installation that `settingsFile` belongs to; arguments it cannot take are refused with the usage
// and kCommandCannotRun. Needs a QCoreApplication, and no display.
CommandLineRun RunCommandLine(const QStringList& arguments, const std::string& settingsFile);

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Whether a log line reports a failure, a refusal or an update that was not installed: such lines
// stand out in the panel.
bool ReportsFailure(const QString& line);

// The log list's lines as the clipboard takes them: each ended by a line feed.
QString LogClipboardText(const QStringList& lines);

// The log list's lines as a saved file holds them: each ended by CR LF, in the encoding of the
// user's locale (UTF-8 when the locale has no 8-bit code page of its own).
QByteArray LogFileBytes(const QStringList& lines);

// Text in the encoding of the user's locale; characters it cannot hold become '?'.
QByteArray ToLocaleEncoding(const QString& text);

// Writes `bytes` to `path`, replacing its content. Throws std::runtime_error with
// "Cannot create file "<path>". <reason>" when the file cannot be created or written.
void WriteWholeFile(const QString& path, const QByteArray& bytes);

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/FileProgress.h"
#include "platform/DateTime.h"
#include "protocol/Records.h"

namespace talvik {

// The progress bar's range: hundredths of a percent, so that one file of a long run still moves it.
inline constexpr int kProgressBarMaximum = 10000;

// What the reader thread and the strategies need of the main window. Every call is made on the
// main thread (callers on the reader thread hand it over with Synchronize, or
// FileProgressHandOver).
class MainWindowPort {
  public:
    virtual ~MainWindowPort() = default;

    // Inserts a line at the top of the log list.
    virtual void InsertLogLine(const std::string& line) = 0;
    // The progress bar, 0 to kProgressBarMaximum.
    virtual void SetProgressPosition(int position) = 0;
    // The file being received: the bar within the file's share of the run (ProgressBarValue) and
    // the line under it (FileProgressText). Nothing clears the line and leaves the bar: no file
    // is being received.
    virtual void SetFileProgress(const std::optional<FileProgress>& progress) = 0;

    // The heading of the operations page and whether it is bold.
    virtual std::string HeadingText() const = 0;
    virtual void SetHeading(const std::string& text, bool bold) = 0;
    // The details of the latest update, under the heading.
    virtual void SetDetails(const std::string& text) = 0;

    // The tray icon is visible exactly while the window is hidden in the tray.
    virtual bool IsTrayIconVisible() const = 0;
    virtual void SetBalloonText(const std::string& text) = 0;
    // Sets the balloon text and shows it for `timeoutMs`.
    virtual void ShowBalloon(const std::string& text, int timeoutMs) = 0;

    // Modal questions with the information icon; true for Yes / Retry. AskYesNo asks whether to
    // install; a question raised by the schedule (`scheduled`) must not take the keyboard from
    // whatever the operator is doing meanwhile.
    virtual bool AskYesNo(const std::string& caption, const std::string& text, bool scheduled) = 0;
    virtual bool AskRetryCancel(const std::string& caption, const std::string& text) = 0;
    // A question whose Yes undoes what the operator did before: warning icon, No by default.
    virtual bool AskYesNoWarning(const std::string& caption, const std::string& text) = 0;

    // A check with the server ended at `time`; `summary` says its result in a few words.
    virtual void SetLastCheck(TDateTime time, const std::string& summary) = 0;

    // Shows the available-updates dialog modally; returns when the user has closed it.
    virtual void ShowAvailableUpdatesDialog(const std::vector<InfoUpdate>* list) = 0;
};

// The one main window, or null when the program runs without one.
extern MainWindowPort* FormMain;

}  // namespace talvik

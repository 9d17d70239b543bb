#pragma once

// Screenshots of windows, for looking at what was built (scripts/screenshots runs them). A
// gallery program adds named shots and runs:
//
//   PROGRAM OUTPUT-FOLDER [--screen] [--only NAME]...
//
// Each shot builds and shows its windows; the gallery then saves OUTPUT-FOLDER/NAME.png showing
// every window the shot opened, at their places. Without --screen each window is rendered by
// grabbing it (any platform, offscreen included); with --screen the screen area they cover is
// read back from the display (a real X server, such as Xvfb), so that what the window system
// does to them shows too. The windows are closed and deleted after each shot.

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

namespace widgettest {

class Gallery
{
public:
    // Builds and shows the windows of one shot.
    using Shot = std::function<void()>;

    void Add(const QString& name, Shot shot);
    // Runs the shots named on the command line (all when none is named); 0 when every one was
    // saved. A QApplication must exist.
    int Run(const QStringList& arguments);

private:
    QImage Capture(const std::vector<QWidget*>& windows, bool fromScreen) const;

    std::vector<std::pair<QString, Shot>> m_Shots;
};

} // namespace widgettest

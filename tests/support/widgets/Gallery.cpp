/*
 * Runs the registered shots one after another: each opens its windows, the event loop runs while
 * they are exposed and laid out, and the visible ones are put together into one picture saved
 * under the shot's name. Run returns 2 for bad arguments and 1 when the folder cannot be made or a
 * shot was not saved. It compares the top-level widgets before and after a shot to find the new
 * ones, which it closes and deletes before the next shot starts.
 */
#include "support/widgets/Gallery.h"

#include "support/widgets/WidgetTest.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdio>

namespace widgettest {

namespace {

// Room around the windows, so that their edges show.
constexpr int kMargin = 12;
const QColor kBackdrop(0x5A, 0x64, 0x6E);

// Counts the windows above this one: 0 for a window without a parent, 1 for a sheet on it. Plain
// widgets in between add nothing.
int Depth(const QWidget* window)
{
    int depth = 0;
    for (const QWidget* p = window->parentWidget(); p; p = p->parentWidget())
        depth += p->isWindow() ? 1 : 0;
    return depth;
}

// The shown windows, parents before the windows they carry (sheets), so drawn in that order.
std::vector<QWidget*> VisibleWindows()
{
    std::vector<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->isWindow())
            windows.push_back(widget);
    std::stable_sort(windows.begin(), windows.end(),
                     [](const QWidget* a, const QWidget* b) { return Depth(a) < Depth(b); });
    return windows;
}

// Windows without a native handle are skipped, and a window not exposed within 5 s is captured
// anyway.
void Settle(const std::vector<QWidget*>& windows, bool onScreen)
{
    for (QWidget* window : windows)
        if (window->windowHandle())
            (void)QTest::qWaitForWindowExposed(window->windowHandle(), 5000);
    // Deferred layout and polish; on a display also the window system's own drawing.
    QTest::qWait(onScreen ? 150 : 10);
}

} // namespace

void Gallery::Add(const QString& name, Shot shot)
{
    m_Shots.emplace_back(name, std::move(shot));
}

QImage Gallery::Capture(const std::vector<QWidget*>& windows, bool fromScreen) const
{
    QRect area;
    for (QWidget* window : windows)
        area |= window->frameGeometry();
    // A frame of 100 x 50 at (20, 30) gives an area of 124 x 74 at (8, 18).
    area.adjust(-kMargin, -kMargin, kMargin, kMargin);
    if (fromScreen) {
        QScreen* screen = QGuiApplication::primaryScreen();
        area &= screen->geometry();
        return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    }
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(kBackdrop);
    QPainter painter(&image);
    // grab() renders the widget without its window frame, so it is placed by geometry() and not
    // frameGeometry(). Subtracting the area's corner turns screen positions into image positions:
    // a frameless window at (20, 30) lands at (12, 12). Later windows paint over earlier ones,
    // which is why sheets must follow their parents.
    for (QWidget* window : windows)
        painter.drawPixmap(window->geometry().topLeft() - area.topLeft(), window->grab());
    return image;
}

int Gallery::Run(const QStringList& arguments)
{
    KeepScreensReachable();
    QString folder;
    bool fromScreen = false;
    QStringList only;
    // A trailing --only without a name, or a second folder, falls through to the unknown argument
    // error.
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--screen"))
            fromScreen = true;
        else if (arguments[i] == QLatin1String("--only") && i + 1 < arguments.size())
            only << arguments[++i];
        else if (folder.isEmpty() && !arguments[i].startsWith(QLatin1Char('-')))
            folder = arguments[i];
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(arguments[i]));
            return 2;
        }
    }
    if (folder.isEmpty()) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER [--screen] [--only NAME]...\n",
                     qPrintable(arguments.value(0)));
        return 2;
    }
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(folder));
        return 1;
    }

    int failures = 0;
    for (const auto& [name, shot] : m_Shots) {
        if (!only.isEmpty() && !only.contains(name))
            continue;
        const QList<QWidget*> before = QApplication::topLevelWidgets();
        shot();
        std::vector<QWidget*> windows = VisibleWindows();
        Settle(windows, fromScreen);
        // Listed again because the event loop ran in between and may have opened, closed or
        // deleted windows.
        windows = VisibleWindows();
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        // A shot that leaves no visible window gives a null image, which counts as a failure
        // below.
        const QImage image = windows.empty() ? QImage() : Capture(windows, fromScreen);
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "%s: nothing saved\n", qPrintable(name));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(path));
        }
        // Closing or deleting one window can delete others; the guarded pointers then turn null
        // and are skipped.
        std::vector<QPointer<QWidget>> made;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (!before.contains(widget))
                made.emplace_back(widget);
        for (const QPointer<QWidget>& widget : made)
            if (widget)
                widget->close();
        // A window with a parent is deleted along with that parent, so only those without one are
        // deleted here.
        for (const QPointer<QWidget>& widget : made)
            if (widget && widget->parentWidget() == nullptr)
                delete widget.data();
        QCoreApplication::processEvents();
        // Outside a running event loop processEvents leaves deferred deletions waiting, so they
        // are sent explicitly before the next shot.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return failures == 0 ? 0 : 1;
}

} // namespace widgettest

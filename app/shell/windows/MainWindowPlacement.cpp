// The main window's two modes, its title bar, its placement at the menu-bar icon and its
// reactions to moves, deactivation, closing and screen changes.

#include "QPWAMainWindow.h"

#include "QWndToolbar.h"
#include "base/MacWorkarounds.h"
#include "shell/ShellLog.h"

#include <AppKit/NSWindow.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QWindow>

namespace {

// Switches the main window between a panel attached to the menu-bar icon and an ordinary detached
// window, and decides where it sits. ToggleAt and ShowWindow collect the current state, let the
// placement functions or the status-bar flag choose the outcome, and carry it out. m_Attached
// holds the mode and m_Anchor the reference point that moveEvent hands to placement::Move, so the
// paths that hide or place the window reset it. A drag or the loss of the icon detaches; closing,
// or a show at the icon, attaches again. Screen signals end in adjustPos when the frame has
// changed.
constexpr CGFloat c_AccessoryHeight = 37;
// Both masks keep the title bar and let the content run underneath it. The detached one adds
// closing and resizing, which the attached panel does without.
constexpr NSWindowStyleMask c_DetachedMask = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                             NSWindowStyleMaskResizable |
                                             NSWindowStyleMaskFullSizeContentView;
constexpr NSWindowStyleMask c_AttachedMask = NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView;
constexpr NSUInteger c_IgnoresCycle = 1 << 6;
constexpr NSUInteger c_ParticipatesInCycle = 1 << 5;
const QSize c_DefaultSize(460, 629);

const char* VisibleText(bool visible)
{
    return visible ? "visible" : "hidden";
}

} // namespace

// winId() creates the native window if there is none yet, so the constructor can call this before
// the first show.
NSView* QPWAMainWindow::View()
{
    return NSViewFromWinId(winId());
}

// Returns the title strip's height in points, which the constructor uses to fix the height of the
// toolbar row. Without a native window nothing is set up and the default of 37 is returned, so the
// row still gets a usable height.
int QPWAMainWindow::SetupTitleBar(NSView* view)
{
    NSWindow* window = view != nullptr ? view->window() : nullptr;
    if (window == nullptr)
        return static_cast<int>(c_AccessoryHeight);
    window->setCollectionBehavior(NSWindowCollectionBehaviorMoveToActiveSpace);
    window->setStyleMask(c_DetachedMask);
    window->setTitle(CFSTR(""));
    window->setTitlebarAppearsTransparent(true);
    window->setTitleVisibility(NSWindowTitleHidden);
    // The title strip moves the window: what the strip's own view does by starting a window drag
    // on every mouse-down outside the toolbar's buttons.
    window->setMovable(true);
    window->setMovableByWindowBackground(false);
    SetTrafficLightsVisisble(true);

    NSRef<NSToolbar> toolbar = NSToolbar::toolbarWithIdentifier(CFSTR("main"));
    toolbar->setShowsBaselineSeparator(false);
    window->setToolbar(toolbar.get());

    // The strip is an empty view that takes up room in the title bar; its height is read back from
    // the frame at the end, so the caller gets what AppKit really applied.
    NSRef<NSView> strip = NSView::viewWithFrame(NSMakeRect(0, 0, width(), c_AccessoryHeight));
    NSRef<NSTitlebarAccessoryViewController> accessory = NSTitlebarAccessoryViewController::controller();
    accessory->setView(strip.get());
    accessory->setLayoutAttribute(NSLayoutAttributeRight);
    window->addTitlebarAccessoryViewController(accessory.get());
    strip->setWantsLayer(true);
    return static_cast<int>(strip->frame().size.height);
}

// The mode flag and the spacer change even when there is no native window, so moveEvent and
// eventFilter still see the attached mode.
void QPWAMainWindow::AttachToMenuBar(NSView* view)
{
    if (NSWindow* window = view != nullptr ? view->window() : nullptr) {
        window->setCollectionBehavior(NSWindowCollectionBehaviorMoveToActiveSpace | c_IgnoresCycle);
        window->setStyleMask(c_AttachedMask);
    }
    SetTrafficLightsVisisble(false);
    m_Attached = true;
}

void QPWAMainWindow::DetachFromMenuBar(NSView* view)
{
    if (NSWindow* window = view != nullptr ? view->window() : nullptr) {
        // This replaces the whole collection behavior: the window takes part in window cycling
        // again and no longer moves to the active space as the attached one does.
        window->setCollectionBehavior(c_ParticipatesInCycle);
        window->setStyleMask(c_DetachedMask);
    }
    SetTrafficLightsVisisble(true);
    m_Attached = false;
}

// Shows or hides the spacer that keeps the toolbar clear of the window buttons. The log reads
// isHidden() and not isVisible(), because isVisible() is false for every child while the window
// itself is hidden.
void QPWAMainWindow::SetTrafficLightsVisisble(bool visible)
{
    m_Ui->spacer->setVisible(visible);
    shell::Log(QStringLiteral("[%1] spacer is %2 should be %3")
                   .arg(QStringLiteral("SetTrafficLightsVisisble"),
                        QLatin1String(VisibleText(!m_Ui->spacer->isHidden())),
                        QLatin1String(VisibleText(visible))));
}

void QPWAMainWindow::updateRectsToIgnore(QVector<QRect> rects)
{
    // The window's own drag never starts on a widget that takes the mouse (the toolbar's
    // buttons), so there are no rectangles to keep.
    Q_UNUSED(rects);
}

// Keeps the order of QGuiApplication::screens(), so an index into the result fits that list too.
// primary stays 0 when no screen matches, also when the list is empty.
std::vector<placement::SScreen> QPWAMainWindow::Screens(int& primary)
{
    std::vector<placement::SScreen> screens;
    primary = 0;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (int i = 0; i < all.size(); ++i) {
        QScreen* s = all[i];
        screens.push_back({s->name(), s->geometry(), s->availableGeometry(), s->devicePixelRatio()});
        if (s == QGuiApplication::primaryScreen())
            primary = i;
    }
    return screens;
}

void QPWAMainWindow::adjustPos(const QPoint& pos)
{
    shell::Log(QStringLiteral("[%1]: show window at %2x%3")
                   .arg(QStringLiteral("adjustPos"))
                   .arg(pos.x())
                   .arg(pos.y()));
    int primary = 0;
    const std::vector<placement::SScreen> screens = Screens(primary);
    const placement::SPlacement p = placement::Place(geometry(), pos, screens, primary);
    // Any match other than a screen directly under the point is logged with the full screen list,
    // so that a wrong placement can be traced from the log.
    if (p.match != placement::EScreenMatch::AtPoint) {
        shell::Log(QStringLiteral("%1 No Screen at point").arg(QStringLiteral("adjustPos")), logrec_warning);
        for (const placement::SScreen& s : screens) {
            shell::Log(QStringLiteral("%1 screen (%2,%3 %4x%5), pos (%6,%7), devicePerPixel(%8) ")
                           .arg(QStringLiteral("adjustPos"))
                           .arg(s.geometry.x())
                           .arg(s.geometry.y())
                           .arg(s.geometry.width())
                           .arg(s.geometry.height())
                           .arg(pos.x())
                           .arg(pos.y())
                           .arg(s.pixelRatio, 0, 'g'),
                       logrec_warning);
        }
    }
    // A negative index means that no screen was chosen, so it must be tested before indexing the
    // vector.
    if (p.screen >= 0) {
        const placement::SScreen& s = screens[static_cast<std::size_t>(p.screen)];
        if (p.match == placement::EScreenMatch::Scaled)
            shell::Log(QStringLiteral("%1 New screen %2").arg(QStringLiteral("adjustPos"), s.name),
                       logrec_warning);
        else if (p.match == placement::EScreenMatch::Primary)
            shell::Log(QStringLiteral("%1 Screen backup not found. Draw on primary! ")
                               .arg(QStringLiteral("adjustPos")) +
                           s.name,
                       logrec_warning);
        if (s.available == s.geometry)
            shell::Log(
                QStringLiteral("%1 available geometry is same as display ").arg(QStringLiteral("adjustPos")) +
                    s.name,
                logrec_warning);
    }
    if (p.shifted)
        shell::Log(QStringLiteral("[%1] Window is not fit in screen new geometry is %2")
                       .arg(QStringLiteral("adjustPos"), placement::RectText(p.geometry)));
    // Always at the icon: a window that fits is placed there too, not left where it last was.
    // The move is the program's, so it starts a new anchor rather than counting as a drag.
    m_Anchor = QPoint();
    // On a shown window this raises a moveEvent, so the anchor has to be cleared beforehand. A
    // hidden window keeps the null anchor after placement; a shown one gets the requested point.
    setGeometry(p.geometry);
    if (isVisible())
        m_Anchor = pos;
}

void QPWAMainWindow::ToggleAt(const QPoint& pos)
{
    // False as well when the window has no native handle yet or when no screen contains the point.
    const bool sameScreen =
        windowHandle() != nullptr && QGuiApplication::screenAt(pos) == windowHandle()->screen();
    const bool visible = isVisible();
    // Dialogs shake only when the click would show or hide the window.
    const bool wouldShowOrHide = !visible || (m_Attached && sameScreen);
    // ShakeDialogs has side effects, so the short circuit matters. For a visible, detached window
    // wouldShowOrHide is false and no dialog is touched; for a visible, attached one on the
    // clicked screen it is true and open dialogs are shaken first.
    const bool dialogs = wouldShowOrHide && ShakeDialogs();
    switch (placement::Toggle(visible, m_Attached, sameScreen, dialogs)) {
    case placement::EToggle::Shake:
        return;
    case placement::EToggle::Hide:
        hide();
        m_Anchor = QPoint();
        return;
    case placement::EToggle::MoveToScreen:
        m_Anchor = QPoint();
        adjustPos(pos);
        MacWorkarounds::ActivateApp(true);
        return;
    case placement::EToggle::Activate:
        MacWorkarounds::ActivateApp(true);
        return;
    case placement::EToggle::Show:
        // Placed while still hidden, so the window appears at the icon and does not jump there.
        // Attaching here also returns a window that was last detached to panel mode, and the page
        // is fitted once the window is shown.
        adjustPos(pos);
        show();
        AttachToMenuBar(View());
        FitCurrentPage();
        MacWorkarounds::ActivateApp(true);
        return;
    }
}

// Acts on changes alone. When the icon comes back, a detached window stays detached until it is
// closed or next shown through ToggleAt; just the stay-on-top flag follows at once.
void QPWAMainWindow::SetStatusBarAvailable(bool available)
{
    if (available == m_StatusBar)
        return;
    m_StatusBar = available;
    shell::Log(QStringLiteral("[%1] status bar %2")
                   .arg(QStringLiteral("SetStatusBarAvailable"),
                        available ? QStringLiteral("available") : QStringLiteral("unavailable")));
    // Hidden on deactivation, a window that no icon brings back would be lost.
    if (!available && m_Attached)
        DetachFromMenuBar(View());
    SetStaysOnTop(available);
}

void QPWAMainWindow::SetStaysOnTop(bool on)
{
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on)
        return;
    // Changing the flags hides a shown window: show it again.
    const bool visible = isVisible();
    // The visibility had to be read before this call, since afterwards isVisible() would report
    // false for a window that was on screen.
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        show();
}

void QPWAMainWindow::ShowWindow(const QPoint& iconPos)
{
    // A minimized window still counts as visible for Qt, so it is restored here and not treated as
    // hidden.
    if (isVisible()) {
        if (isMinimized())
            showNormal();
        MacWorkarounds::ActivateApp(true);
        return;
    }
    if (m_StatusBar) {
        ToggleAt(iconPos);
        return;
    }
    if (!m_PlacedWithoutStatusBar) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            // QRect::right() is left plus width minus 1, hence the added 1. With an area from 0
            // that is 1440 wide, right() is 1439, and a window 460 wide starts at 980 and ends
            // flush with the edge.
            const QRect area = screen->availableGeometry();
            adjustPos(QPoint(area.right() + 1 - width(), area.top()));
        }
        m_PlacedWithoutStatusBar = true;
    }
    show();
    DetachFromMenuBar(View());
    FitCurrentPage();
    MacWorkarounds::ActivateApp(true);
}

bool QPWAMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sits on the application object, so it sees the events of other objects too and
    // tests the type first. An open modal dialog keeps the window up. The hide is requested by
    // signal and runs later through the queued connection, after this event has been handled.
    if (event->type() == QEvent::ApplicationDeactivate && m_Attached && m_StatusBar &&
        QApplication::activeModalWidget() == nullptr) {
        m_Anchor = QPoint();
        emit shouldHide();
    }
    return QMainWindow::eventFilter(watched, event);
}

void QPWAMainWindow::moveEvent(QMoveEvent* event)
{
    // placement::Move judges the move from the mode, the anchor and both positions. When it
    // reports a detach, the mouse button is still to be released, so the toolbar is told to ignore
    // that release.
    switch (placement::Move(m_Attached, m_Anchor, event->oldPos(), event->pos())) {
    case placement::EMove::SetAnchor:
        m_Anchor = event->pos();
        break;
    case placement::EMove::Detach:
        DetachFromMenuBar(View());
        m_Ui->toolbar->IgnoreNextRelease();
        break;
    case placement::EMove::IgnoreRelease:
        m_Ui->toolbar->IgnoreNextRelease();
        event->ignore();
        break;
    case placement::EMove::None:
        break;
    }
    QMainWindow::moveEvent(event);
}

void QPWAMainWindow::closeEvent(QCloseEvent* event)
{
    // Closing just hides the window and resets it to attached mode and default size for the next
    // show. The event is ignored so that Qt does not carry out the close itself; hiding first
    // keeps the mode and size change off the screen.
    m_Anchor = QPoint();
    hide();
    AttachToMenuBar(View());
    resize(c_DefaultSize);
    event->ignore();
}

void QPWAMainWindow::screenConfigurationChanged(const QRect& oldFrame, const QRect& newFrame, bool dpiChanged)
{
    shell::Log(QStringLiteral("[%1] oldFrame:%2, newFrame:%3, dpiChanged:%4")
                   .arg(QStringLiteral("screenConfigurationChanged"), placement::RectText(oldFrame),
                        placement::RectText(newFrame), QLatin1String(dpiChanged ? "true" : "false")));
    qDebug() << "screenConfigurationChanged"
             << " old: " << oldFrame << " new: " << newFrame << " dpi_changed: " << dpiChanged;
    // A new frame may leave the window outside the usable area, so it is placed again from its
    // present corner. A change of scale alone needs just a repaint.
    if (oldFrame != newFrame)
        adjustPos(pos());
    if (dpiChanged)
        update();
}

// Must run once per window: a second call would connect every screen again and each change would
// be handled twice. The snapshot taken at the end is what the first change is compared with.
void QPWAMainWindow::WatchScreens()
{
    const auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &QPWAMainWindow::OnScreensChanged);
        connect(screen, &QScreen::physicalDotsPerInchChanged, this, &QPWAMainWindow::OnScreensChanged);
    };
    for (QScreen* screen : QGuiApplication::screens())
        watch(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watch](QScreen* screen) {
        watch(screen);
        OnScreensChanged();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, &QPWAMainWindow::OnScreensChanged);
    m_Screens.clear();
    for (QScreen* screen : QGuiApplication::screens())
        m_Screens.push_back({screen, screen->geometry(), screen->devicePixelRatio()});
}

void QPWAMainWindow::OnScreensChanged()
{
    QScreen* current = windowHandle() != nullptr ? windowHandle()->screen() : nullptr;
    const std::vector<SScreenRecord> before = m_Screens;
    m_Screens.clear();
    for (QScreen* screen : QGuiApplication::screens())
        m_Screens.push_back({screen, screen->geometry(), screen->devicePixelRatio()});
    // Just the record of the screen the window is on now is reported. A removed screen leaves a
    // null QPointer, which matches nothing, and a newly added one has no earlier record to
    // compare. If that screen goes from 1440x900 to 1920x1080 at the same scale, the window is
    // placed again without an extra repaint.
    for (const SScreenRecord& record : before) {
        if (current != nullptr && record.screen == current)
            screenConfigurationChanged(record.frame, current->geometry(),
                                       record.scale != current->devicePixelRatio());
    }
}

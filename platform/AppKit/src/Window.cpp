/*
 * Backs NSView and NSWindow with Qt widgets, and also supports plain views that have no widget.
 * Records for widgets are made on first lookup, kept in two maps keyed by the widget's address,
 * and erased when the widget is destroyed. The style setters store their value and then go through
 * ApplyFrame, which derives whether the window should be frameless and touches the Qt flag only on
 * a difference. A dragger installed with each window record filters the widget's mouse events and
 * moves frameless windows.
 */
#include <AppKit/NSWindow.h>

#include <QMouseEvent>
#include <QWindow>

#include <cstdio>
#include <map>

// Moves a frameless window when the mouse drags its title-bar strip or, when the window is
// movable by its background, any place whose widget lets the press through. The window
// manager moves it where it can; elsewhere (no window manager, offscreen) the window follows
// the mouse itself.
class NSWindowDragger : public QObject
{
public:
    // The widget owns the dragger, but m_Window is a bare pointer to a record that may go first;
    // its destructor calls Detach so that later events are ignored.
    NSWindowDragger(NSWindow* window, QWidget* widget) : QObject(widget), m_Window(window)
    {
        widget->installEventFilter(this);
    }
    void Detach() { m_Window = nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        QWidget* widget = qobject_cast<QWidget*>(parent());
        // A widget that became another's child is no window to move any more.
        if (watched != widget || m_Window == nullptr || !widget->isWindow())
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton || !Grabs(mouse->pos()))
                return false;
            QWindow* handle = widget->windowHandle();
            // When the platform takes over the move, m_Dragging stays false, so the moves and the
            // release that follow are not consumed here.
            if (handle != nullptr && handle->startSystemMove())
                return true;
            m_Dragging = true;
            m_PressGlobal = mouse->globalPos();
            m_StartPos = widget->pos();
            return true;
        }
        case QEvent::MouseMove:
            if (!m_Dragging)
                return false;
            // Global positions are used because the widget itself moves under the mouse. With the
            // window at (100, 50), a press at (300, 60) and the mouse now at (320, 90), it goes to
            // (120, 80).
            widget->move(m_StartPos + static_cast<QMouseEvent*>(event)->globalPos() - m_PressGlobal);
            return true;
        case QEvent::MouseButtonRelease:
            if (!m_Dragging)
                return false;
            m_Dragging = false;
            return true;
        default:
            return false;
        }
    }

private:
    // The position is in widget coordinates. Background movability is tested first and grabs
    // anywhere, even when isMovable is false. Otherwise only the top strip counts: with a height
    // of 40, y = 39 grabs and y = 40 does not.
    bool Grabs(const QPoint& pos) const
    {
        if (!m_Window->isFrameless())
            return false; // the window manager's frame moves the window
        if (m_Window->isMovableByWindowBackground())
            return true;
        return m_Window->isMovable() && pos.y() < m_Window->titlebarHeight();
    }

    NSWindow* m_Window;
    bool m_Dragging = false;
    QPoint m_PressGlobal;
    QPoint m_StartPos;
};

namespace {

// The records of live widgets; a record leaves when its widget is destroyed.
std::map<const QWidget*, NSRef<NSView>> g_Views;
std::map<const QWidget*, NSRef<NSWindow>> g_Windows;

// Without the erase, a later widget allocated at the same address would be given the old record.
// When the signal arrives the widget is already being torn down, so the pointer serves only as a
// key.
template <class T> void ForgetWithWidget(std::map<const QWidget*, NSRef<T>>& records, QWidget* widget)
{
    QObject::connect(widget, &QObject::destroyed, [&records, widget] { records.erase(widget); });
}

} // namespace

// ---- views ----

NSRef<NSView> NSView::viewWithFrame(NSRect frame)
{
    return NSRef<NSView>::adopt(new NSView(nullptr, frame));
}

// The map owns the reference, so the returned pointer is borrowed and lasts no longer than the
// widget unless the caller retains it. An id that Qt does not know in this process gives null.
NSView* NSViewFromWinId(WId id)
{
    QWidget* widget = QWidget::find(id);
    if (widget == nullptr)
        return nullptr;
    auto it = g_Views.find(widget);
    if (it == g_Views.end()) {
        it = g_Views.emplace(widget, NSRef<NSView>::adopt(new NSView(widget, NSZeroRect))).first;
        ForgetWithWidget(g_Views, widget);
    }
    return it->second.get();
}

// A view with a widget asks Qt for the top-level window on each call, so the answer follows
// reparenting. A plain view depends on m_PlacedIn, which the window keeps up to date.
NSWindow* NSView::window() const
{
    if (m_Widget)
        return NSWindow::ForWidget(m_Widget->window());
    return m_PlacedIn;
}

QWidget* NSView::widget() const
{
    return m_Widget.data();
}

NSRect NSView::frame() const
{
    if (!m_Widget)
        return m_Frame;
    const QRect g = m_Widget->geometry();
    return NSMakeRect(g.x(), g.y(), g.width(), g.height());
}

void NSView::setFrame(NSRect frame)
{
    // The frame is stored even when a widget exists, although frame() then reports the widget's
    // geometry. Qt takes whole numbers, so fractions are cut off: 10.9 becomes 10.
    m_Frame = frame;
    if (m_Widget)
        m_Widget->setGeometry(static_cast<int>(frame.origin.x), static_cast<int>(frame.origin.y),
                              static_cast<int>(frame.size.width), static_cast<int>(frame.size.height));
}

CFTypeID NSView::typeID() const
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSView");
    return id;
}

std::string NSView::descriptionText() const
{
    const NSRect f = frame();
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "<NSView %g,%g %gx%g%s>", f.origin.x, f.origin.y, f.size.width,
                  f.size.height, m_Widget ? "" : " plain");
    return buffer;
}

// ---- toolbar and accessories ----

NSRef<NSToolbar> NSToolbar::toolbarWithIdentifier(const NSString* identifier)
{
    // The toolbar holds its own reference to the identifier. The cast only satisfies retain, which
    // takes a non-const pointer.
    return NSRef<NSToolbar>::adopt(new NSToolbar(NSRef<NSString>::retain(const_cast<NSString*>(identifier))));
}

CFTypeID NSToolbar::typeID() const
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSToolbar");
    return id;
}

std::string NSToolbar::descriptionText() const
{
    return "<NSToolbar " + (m_Identifier ? m_Identifier->utf8() : std::string()) + ">";
}

NSRef<NSTitlebarAccessoryViewController> NSTitlebarAccessoryViewController::controller()
{
    return NSRef<NSTitlebarAccessoryViewController>::adopt(new NSTitlebarAccessoryViewController());
}

CFTypeID NSTitlebarAccessoryViewController::typeID() const
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSTitlebarAccessoryViewController");
    return id;
}

// ---- windows ----

NSWindow* NSWindow::ForWidget(QWidget* widget)
{
    if (widget == nullptr)
        return nullptr;
    auto it = g_Windows.find(widget);
    if (it == g_Windows.end()) {
        it = g_Windows.emplace(widget, NSRef<NSWindow>::adopt(new NSWindow(widget))).first;
        ForgetWithWidget(g_Windows, widget);
    }
    return it->second.get();
}

// The style mask is read from the widget's flags and nothing is applied back, so wrapping a widget
// does not by itself change its frame.
NSWindow::NSWindow(QWidget* widget) : m_Widget(widget)
{
    // What a window of these Qt flags has on the platform.
    m_StyleMask = widget->windowFlags().testFlag(Qt::FramelessWindowHint)
                      ? NSWindowStyleMaskBorderless
                      : NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    m_Dragger = new NSWindowDragger(this, widget);
}

// Plain views can be retained elsewhere and outlive the window, so their back pointers are cleared
// here.
NSWindow::~NSWindow()
{
    if (m_Dragger) {
        m_Dragger->Detach();
        m_Dragger->deleteLater();
    }
    if (m_ContentView && !m_ContentView->m_Widget)
        m_ContentView->m_PlacedIn = nullptr;
    // An accessory's view may have been placed in another window since; the comparison with this
    // leaves that newer link alone.
    for (const auto& accessory : m_Accessories)
        if (NSView* view = accessory->view(); view && !view->m_Widget && view->m_PlacedIn == this)
            view->m_PlacedIn = nullptr;
}

void NSWindow::setStyleMask(NSWindowStyleMask mask)
{
    m_StyleMask = mask;
    ApplyFrame();
}

NSRef<NSString> NSWindow::title() const
{
    return NSString::stringWithUTF8String(m_Widget ? m_Widget->windowTitle().toUtf8().constData() : "");
}

void NSWindow::setTitle(const NSString* title)
{
    if (m_Widget)
        m_Widget->setWindowTitle(title ? QString::fromStdString(title->utf8()) : QString());
}

void NSWindow::setTitlebarAppearsTransparent(bool transparent)
{
    m_TitlebarTransparent = transparent;
    ApplyFrame();
}

void NSWindow::setTitleVisibility(NSWindowTitleVisibility visibility)
{
    m_TitleVisibility = visibility;
    ApplyFrame();
}

// This records the view and its link only; no widget is reparented. The old link is cleared before
// the new one is set, so passing the current view again leaves it linked, and passing null just
// takes the view out.
void NSWindow::setContentView(NSView* view)
{
    if (m_ContentView && !m_ContentView->m_Widget && m_ContentView->m_PlacedIn == this)
        m_ContentView->m_PlacedIn = nullptr;
    m_ContentView = NSRef<NSView>::retain(view);
    if (view && !view->m_Widget)
        view->m_PlacedIn = this;
}

void NSWindow::addTitlebarAccessoryViewController(NSTitlebarAccessoryViewController* controller)
{
    if (controller == nullptr)
        return;
    m_Accessories.push_back(NSRef<NSTitlebarAccessoryViewController>::retain(controller));
    if (NSView* view = controller->view(); view && !view->m_Widget)
        view->m_PlacedIn = this;
}

// The strip is as high as the tallest accessory view and never lower than kTitlebarHeight. It is
// worked out on each call, so an accessory resized later counts at the next press.
CGFloat NSWindow::titlebarHeight() const
{
    CGFloat height = kTitlebarHeight;
    for (const auto& accessory : m_Accessories)
        if (const NSView* view = accessory->view(); view && view->frame().size.height > height)
            height = view->frame().size.height;
    return height;
}

// An untitled window is frameless at once. A titled one needs all three: full-size content, a
// transparent title bar and a hidden title.
bool NSWindow::isFrameless() const
{
    if (!(m_StyleMask & NSWindowStyleMaskTitled))
        return true;
    return (m_StyleMask & NSWindowStyleMaskFullSizeContentView) && m_TitlebarTransparent &&
           m_TitleVisibility == NSWindowTitleHidden;
}

// The setters can come in any order, since the state is derived anew each time. For a titled
// window given full-size content, then transparency, then a hidden title, only the last call
// removes the frame.
void NSWindow::ApplyFrame()
{
    if (!m_Widget)
        return;
    const bool frameless = isFrameless();
    if (m_Widget->windowFlags().testFlag(Qt::FramelessWindowHint) == frameless)
        return;
    // Changing the flags hides a shown window: show it again.
    const bool visible = m_Widget->isVisible();
    m_Widget->setWindowFlag(Qt::FramelessWindowHint, frameless);
    if (visible)
        m_Widget->show();
}

QWidget* NSWindow::widget() const
{
    return m_Widget.data();
}

CFTypeID NSWindow::typeID() const
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSWindow");
    return id;
}

std::string NSWindow::descriptionText() const
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "<NSWindow styleMask=%lu%s>", m_StyleMask,
                  m_Widget ? "" : " closed");
    return buffer;
}

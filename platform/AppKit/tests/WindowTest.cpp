/*
 * Tests the NSWindow and NSView records that stand for a Qt widget: how a view is found from a
 * window id, which style settings remove the frame, how a frameless window is dragged, and what
 * happens to the records when the widget goes. Each test builds its own TestWindow; Style brings
 * one into the frameless state with a title bar of a given height, and Drag feeds mouse events
 * straight to a chosen widget.
 */
#include <AppKit/NSWindow.h>

#include "support/widgets/WidgetTest.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A window with a strip at the top (a label, which lets presses through) and a button under it.
struct TestWindow
{
    TestWindow()
    {
        widget = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(widget.get());
        layout->setContentsMargins(0, 0, 0, 0);
        strip = new QLabel(QStringLiteral("title"), widget.get());
        strip->setFixedHeight(37);
        button = new QPushButton(QStringLiteral("button"), widget.get());
        layout->addWidget(strip);
        layout->addWidget(button);
        layout->addStretch();
        widget->setGeometry(100, 100, 300, 200);
        // winId() makes Qt create the native window if there is none yet, so the view can be
        // looked up before the widget is shown.
        view = NSViewFromWinId(widget->winId());
        window = view ? view->window() : nullptr;
    }
    // Meets all three frameless conditions (content under the title bar, transparent bar, hidden
    // title) and adds an accessory whose height becomes the title bar's. With 37 that matches the
    // fixed height of `strip`, so the label lines up with the draggable band. Needs a non-null
    // `window`.
    void Style(CGFloat accessoryHeight)
    {
        window->setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView);
        window->setTitlebarAppearsTransparent(true);
        window->setTitleVisibility(NSWindowTitleHidden);
        NSRef<NSView> accessoryView = NSView::viewWithFrame(NSMakeRect(0, 0, 0, accessoryHeight));
        NSRef<NSTitlebarAccessoryViewController> accessory = NSTitlebarAccessoryViewController::controller();
        accessory->setView(accessoryView.get());
        accessory->setLayoutAttribute(NSLayoutAttributeRight);
        window->addTitlebarAccessoryViewController(accessory.get());
    }

    std::unique_ptr<QWidget> widget;
    QLabel* strip;
    QPushButton* button;
    NSView* view;
    NSWindow* window;
};

// Presses at `from` (in `target`'s coordinates), drags by `by` and releases, as the mouse would.
void Drag(QWidget* target, QPoint from, QPoint by)
{
    // Taken once, before the window can move, so the global positions describe a straight pointer
    // path whatever the widget does.
    const QPoint global = target->mapToGlobal(from);
    QMouseEvent press(QEvent::MouseButtonPress, from, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    // A move has no button of its own; the pressed left button shows only in the button state. On
    // release it is the reverse.
    QMouseEvent move(QEvent::MouseMove, from + by, global + by, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, from + by, global + by, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

TEST(NSWindow, ViewAndWindowBelongToTheWidget)
{
    TestWindow w;
    ASSERT_NE(w.view, nullptr);
    ASSERT_NE(w.window, nullptr);
    EXPECT_EQ(NSViewFromWinId(w.widget->winId()), w.view);
    EXPECT_EQ(w.view->widget(), w.widget.get());
    EXPECT_EQ(w.window->widget(), w.widget.get());
    // A child's view lies in the same window.
    EXPECT_EQ(NSViewFromWinId(w.button->winId())->window(), w.window);
    // A window of the platform's default kind: titled, with the window manager's frame.
    EXPECT_EQ(w.window->styleMask() & NSWindowStyleMaskTitled, NSWindowStyleMaskTitled);
    EXPECT_FALSE(w.window->isFrameless());

    w.window->setTitle(CFSTR("Tïtle"));
    EXPECT_EQ(w.widget->windowTitle(), QStringLiteral("Tïtle"));
    EXPECT_EQ(w.window->title()->utf8(), "Tïtle");

    // An id that belongs to no widget gives null.
    EXPECT_EQ(NSViewFromWinId(WId(0x7fffffff)), nullptr);
}

TEST(NSWindow, TitleBarThatTheContentCoversMakesTheWindowFrameless)
{
    TestWindow w;
    // Each of the three settings alone keeps the frame; together they drop it.
    w.window->setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView);
    EXPECT_FALSE(w.widget->windowFlags().testFlag(Qt::FramelessWindowHint));
    w.window->setTitlebarAppearsTransparent(true);
    EXPECT_FALSE(w.widget->windowFlags().testFlag(Qt::FramelessWindowHint));
    w.window->setTitleVisibility(NSWindowTitleHidden);
    EXPECT_TRUE(w.widget->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w.window->isFrameless());

    // A shown window stays shown through the change back.
    w.widget->show();
    // Qt hides a widget when its window flags change, so it has to be shown again for the
    // isVisible() check below to hold.
    w.window->setStyleMask(NSWindowStyleMaskTitled);
    EXPECT_FALSE(w.widget->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w.widget->isVisible());
    // No title bar at all is frameless too.
    w.window->setStyleMask(NSWindowStyleMaskBorderless);
    EXPECT_TRUE(w.widget->windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST(NSWindow, RecordsWhatHasNoCounterpart)
{
    TestWindow w;
    w.window->setCollectionBehavior(NSWindowCollectionBehaviorMoveToActiveSpace);
    NSRef<NSToolbar> toolbar = NSToolbar::toolbarWithIdentifier(CFSTR("main"));
    toolbar->setShowsBaselineSeparator(false);
    w.window->setToolbar(toolbar.get());
    w.window->setContentView(w.view);
    EXPECT_EQ(w.window->collectionBehavior(), 2u);
    ASSERT_NE(w.window->toolbar(), nullptr);
    EXPECT_EQ(w.window->toolbar()->identifier()->utf8(), "main");
    EXPECT_FALSE(w.window->toolbar()->showsBaselineSeparator());
    EXPECT_EQ(w.window->contentView(), w.view);

    // With no accessory the height is the default constant; after Style(37) it follows the
    // accessory.
    EXPECT_EQ(w.window->titlebarHeight(), NSWindow::kTitlebarHeight);
    w.Style(37);
    ASSERT_EQ(w.window->titlebarAccessoryViewControllers().size(), 1u);
    const NSTitlebarAccessoryViewController* accessory =
        w.window->titlebarAccessoryViewControllers()[0].get();
    EXPECT_EQ(accessory->layoutAttribute(), NSLayoutAttributeRight);
    EXPECT_EQ(accessory->view()->window(), w.window);
    EXPECT_EQ(w.window->titlebarHeight(), 37);
}

TEST(NSWindow, FramelessWindowMovesByItsTitleStrip)
{
    const QPoint by(40, 25);
    const struct
    {
        const char* what;
        bool movable, byBackground;
        bool onButton; // press on the button instead of the strip
        bool pressBelowStrip;
        bool moves;
    } cases[] = {
        {"strip", true, false, false, false, true},
        {"not movable", false, false, false, false, false},
        {"below the title bar", true, false, false, true, false},
        {"a button takes its own presses", true, true, true, false, false},
        {"background anywhere", true, true, false, true, true},
    };
    // A new window for each case keeps one drag or setting from affecting the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestWindow w;
        w.Style(37);
        w.window->setMovable(c.movable);
        w.window->setMovableByWindowBackground(c.byBackground);
        w.widget->show();
        const QPoint start = w.widget->pos();
        // The y of 150 lies below the 37-high strip but inside the 200-high window. Events go
        // directly to the named target, so the button case tests that the button keeps the press
        // even with background dragging on.
        if (c.onButton)
            Drag(w.button, QPoint(5, 5), by);
        else if (c.pressBelowStrip)
            Drag(w.widget.get(), QPoint(5, 150), by);
        else
            Drag(w.strip, QPoint(5, 5), by);
        // From a position of (100, 100) a successful drag ends at (140, 125).
        EXPECT_EQ(w.widget->pos(), c.moves ? start + by : start);
    }
}

TEST(NSWindow, FramedWindowIsLeftToTheWindowManager)
{
    TestWindow w;
    w.widget->show();
    const QPoint start = w.widget->pos();
    // Style was not called, so the window still has its frame and the same kind of drag on the
    // strip does nothing.
    Drag(w.strip, QPoint(5, 5), QPoint(30, 30));
    EXPECT_EQ(w.widget->pos(), start);
}

TEST(NSWindow, RecordsOutliveTheirWidgetSafely)
{
    NSRef<NSView> content = NSView::viewWithFrame(NSMakeRect(0, 0, 10, 10));
    NSRef<NSView> widgetView;
    {
        TestWindow w;
        w.window->setContentView(content.get());
        EXPECT_EQ(content->window(), w.window);
        // Takes a reference of its own, since w.view is a plain pointer and the record is read
        // after the widget is gone.
        widgetView = NSRef<NSView>::retain(w.view);
        // Destroying the widget is what cuts the links; from here w's raw pointers must not be
        // used.
        w.widget.reset();
    }
    // The window record went with the widget; what was kept no longer reaches either.
    EXPECT_EQ(content->window(), nullptr);
    EXPECT_EQ(widgetView->widget(), nullptr);
    EXPECT_EQ(widgetView->window(), nullptr);
    widgettest::FlushDeferredDeletes();
}

} // namespace

/*
 * Checks the dialog base class and two helper widgets by showing real windows and reading back
 * flags, geometry, pixels and the native window. The table-driven tests build a fresh dialog per
 * row and name the row with SCOPED_TRACE, so a failure tells its case. Parts are found by object
 * name, which ties the tests to the names in the form. As exec blocks, its answer is queued with
 * AnswerNextDialog beforehand.
 */
#include "dialogs/BaseDialog.h"
#include "dialogs/QFocusDialog.h"
#include "dialogs/QHiResLabel.h"
#include "dialogs/Resources.h"

#include "support/widgets/WidgetTest.h"

#include <AppKit/AppKit.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using widgettest::AnswerNextDialog;
using widgettest::ColorNear;
using widgettest::Find;
using widgettest::FindButton;
using widgettest::PixelAt;

// A dialog becomes a sheet only of a parent already visible; the caller must keep the pointer
// while the sheet lives.
std::unique_ptr<QWidget> ShownParent()
{
    auto parent = std::make_unique<QWidget>();
    parent->resize(500, 400);
    parent->show();
    return parent;
}

// Whether the parent is visible at construction decides the dialog's kind. Sheet rows leave the
// loop body early; the others go on to the standalone checks and the native window.
TEST(BaseDialog, SheetOfAVisibleParentStandaloneOtherwise)
{
    auto visible = ShownParent();
    QWidget hidden;
    const struct
    {
        const char* what;
        QWidget* parent;
        const char* windowTitle;
        bool sheet;
    } cases[] = {
        {"visible parent", visible.get(), "Title", true},
        {"visible parent, no title", visible.get(), "", true},
        {"hidden parent", &hidden, "Title", false},
        {"no parent", nullptr, "Title", false},
        {"no parent, no title", nullptr, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BaseDialog dialog(c.parent, QString::fromUtf8(c.windowTitle));
        auto* strip = Find<QLabel>(&dialog, "window_title");
        ASSERT_NE(strip, nullptr);
        if (c.sheet) {
            EXPECT_EQ(dialog.parentWidget(), c.parent);
            EXPECT_EQ(dialog.maximumSize(), c.parent->size());
            EXPECT_TRUE(strip->isHidden());
            EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            // The window manager titles it: with its title, else with the program's name.
            EXPECT_EQ(dialog.windowTitle(), std::string(c.windowTitle).empty()
                                                ? dialogs::ProgramDisplayName()
                                                : QString::fromUtf8(c.windowTitle));
            // Taken before opening, so the opened width is compared with what the contents asked
            // for.
            const int laidOut = dialog.minimumSizeHint().width();
            dialog.open();
            EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
            // Never narrower than its contents need.
            EXPECT_GE(dialog.width(), laidOut);
            continue;
        }
        // This covers the hidden parent too: the dialog drops it and becomes a window of its own.
        EXPECT_EQ(dialog.parentWidget(), nullptr);
        EXPECT_TRUE(dialog.isWindow());
        EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_EQ(strip->isHidden(), std::string(c.windowTitle).empty());
        EXPECT_EQ(strip->text(), QString::fromUtf8(c.windowTitle));

        // The native window as the frame of a standalone dialog wants it.
        NSView* view = NSViewFromWinId(dialog.winId());
        ASSERT_NE(view, nullptr);
        NSWindow* window = view->window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->collectionBehavior(), 2u);
        EXPECT_EQ(window->styleMask(), 32769u);
        // The dialog's own strip carries the title, so the native one stays empty even in rows
        // that give a title.
        EXPECT_TRUE(window->title()->utf8().empty());
        EXPECT_TRUE(window->titlebarAppearsTransparent());
        EXPECT_EQ(window->titleVisibility(), NSWindowTitleHidden);
        EXPECT_TRUE(window->isMovable());
        EXPECT_FALSE(window->isMovableByWindowBackground());
        ASSERT_NE(window->toolbar(), nullptr);
        EXPECT_EQ(window->toolbar()->identifier()->utf8(), "main");
        EXPECT_FALSE(window->toolbar()->showsBaselineSeparator());
        EXPECT_EQ(window->contentView(), view);
        ASSERT_EQ(window->titlebarAccessoryViewControllers().size(), 1u);
        const auto& accessory = window->titlebarAccessoryViewControllers()[0];
        EXPECT_EQ(accessory->layoutAttribute(), NSLayoutAttributeRight);
        EXPECT_TRUE(accessory->view()->wantsLayer());
        EXPECT_EQ(accessory->view()->frame().size.height, 37);
        EXPECT_EQ(accessory->view()->frame().size.width, 0);
        // So the title strip is where the window is dragged.
        EXPECT_EQ(window->titlebarHeight(), strip->maximumHeight());

        dialog.open();
        EXPECT_TRUE(dialog.isVisible());
        // QDialog's open would make the dialog window modal; a standalone one must stay non-modal.
        EXPECT_FALSE(dialog.isModal());
    }
}

// Each row ends the loop in its own way and expects the code exec hands back: buttons and Escape
// give the standard codes, done passes its number through, and hiding without a code counts as
// rejected.
TEST(BaseDialog, ExecReturnsTheCodeTheDialogFinishedWith)
{
    const struct
    {
        const char* what;
        std::function<void(QDialog*)> answer;
        int expected;
    } cases[] = {
        {"Ok", [](QDialog* d) { FindButton(d, QStringLiteral("OK"))->click(); }, QDialog::Accepted},
        {"Cancel", [](QDialog* d) { FindButton(d, QStringLiteral("Cancel"))->click(); }, QDialog::Rejected},
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, QDialog::Rejected},
        {"done(7)", [](QDialog* d) { d->done(7); }, 7},
        {"hidden without finishing", [](QDialog* d) { d->hide(); }, QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BaseDialog dialog(nullptr, QString());
        dialog.SetStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        bool othersUsable = false;
        // Has to be in place before exec, which does not return until the dialog is closed; the
        // function runs inside its loop.
        auto answer = AnswerNextDialog([&](QDialog* d) {
            // A standalone dialog's loop leaves other windows usable.
            othersUsable = QApplication::activeModalWidget() == nullptr;
            c.answer(d);
        });
        EXPECT_EQ(dialog.exec(), c.expected);
        // Without this, a loop that ended by itself with a matching code would pass unnoticed.
        EXPECT_TRUE(answer->answered);
        EXPECT_TRUE(othersUsable);
        EXPECT_FALSE(dialog.isVisible());
    }

    // A sheet runs modal.
    auto parent = ShownParent();
    BaseDialog sheet(parent.get(), QString());
    // Given a number instead of a function, the helper finishes the dialog with it.
    auto answer = AnswerNextDialog(5);
    EXPECT_EQ(sheet.exec(), 5);
    EXPECT_TRUE(answer->wasModal);
}

// The dialog is on the heap because it is deleted from within its own loop. exec must still return
// Rejected, and the QPointer turned null shows that the deletion really took place.
TEST(BaseDialog, ExecEndsWhenTheDialogIsDeleted)
{
    auto* dialog = new BaseDialog(nullptr, QString());
    QPointer<BaseDialog> alive(dialog);
    AnswerNextDialog([](QDialog* d) { d->deleteLater(); });
    EXPECT_EQ(dialog->exec(), QDialog::Rejected);
    EXPECT_TRUE(alive.isNull());
}

// Counts the resize events a widget receives.
class ResizeCounter : public QObject
{
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Resize ? 1 : 0;
        return false;
    }
};

// Two or more centered buttons share the box equally after 8 pixels per button are set aside:
// three in 400 get (400 - 24) / 3 = 125.33, cut to 125. A single button, or buttons not centered,
// get no fixed width.
TEST(BaseDialog, CenteredButtonsShareTheBoxWidth)
{
    const struct
    {
        int buttons;
        bool centered;
        int boxWidth;
        int expected; // each button's fixed width; 0: the buttons keep their own widths
    } cases[] = {
        {3, true, 400, 125}, // (400 - 8 * 3) / 3
        {2, true, 301, 142}, // (301 - 16) / 2, rounded down
        {1, true, 400, 0},
        {2, false, 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.buttons << " buttons, box " << c.boxWidth);
        BaseDialog dialog(nullptr, QString());
        for (int i = 0; i < c.buttons; ++i)
            dialog.AddButton(QStringLiteral("B%1").arg(i), QDialogButtonBox::ActionRole);
        dialog.SetButtonsCentered(c.centered);
        dialog.show();
        auto* box = Find<QDialogButtonBox>(&dialog, "buttonBox");
        // Installed after the first show, so only resizes from the new width on are counted.
        ResizeCounter counter;
        dialog.installEventFilter(&counter);
        // The box lies between margins of 24 on each side: a box of 400 needs a dialog of 448.
        dialog.setFixedWidth(c.boxWidth + 2 * 24);
        // Layout requests are posted events; the widths are settled only once these have run.
        QCoreApplication::processEvents();
        ASSERT_EQ(box->width(), c.boxWidth);
        for (QAbstractButton* button : box->buttons()) {
            if (c.expected != 0) {
                EXPECT_EQ(button->width(), c.expected);
                EXPECT_EQ(button->minimumWidth(), button->maximumWidth());
            } else {
                EXPECT_EQ(button->maximumWidth(), QWIDGETSIZE_MAX);
            }
        }
        // Fixing the widths settles at once instead of resizing the dialog again and again.
        EXPECT_LE(counter.count, 2);
    }
}

// The shake is a child animation of the native window's x. The test moves it with setCurrentTime
// instead of waiting, so positions are checked at exact moments.
TEST(BaseDialog, ShakeSwingsAboutTheWindowsPlaceAndIgnoresCallsWhileItRuns)
{
    BaseDialog dialog(nullptr, QString());
    dialog.show();
    QWindow* window = dialog.windowHandle();
    ASSERT_NE(window, nullptr);
    window->setX(200);
    // Read back rather than taken as 200, as the window system may place the window elsewhere.
    const int x = window->x();

    dialog.Shake();
    auto* shake = dialog.findChild<QPropertyAnimation*>();
    ASSERT_NE(shake, nullptr);
    EXPECT_EQ(shake->targetObject(), window);
    EXPECT_EQ(shake->propertyName(), QByteArray("x"));
    EXPECT_EQ(shake->duration(), 250);
    EXPECT_EQ(shake->state(), QAbstractAnimation::Running);
    // With x = 200 the window goes to 190, 210, 190, 210 and at last back to 200.
    const std::vector<std::pair<double, int>> keys = {
        {0.0, x - 10}, {0.25, x + 10}, {0.5, x - 10}, {0.75, x + 10}, {1.0, x}};
    for (const auto& [step, value] : keys)
        EXPECT_EQ(shake->keyValueAt(step).toInt(), value) << step;

    // Half way the window is off its place; a second shake now must not start from there.
    shake->setCurrentTime(125);
    // 125 of 250 ms is step 0.5, whose key is x - 10.
    EXPECT_EQ(window->x(), x - 10);
    dialog.Shake();
    // A restart from here would show time 0 and end at x - 10, leaving the window displaced for
    // good.
    EXPECT_EQ(shake->currentTime(), 125);
    EXPECT_EQ(shake->keyValueAt(1.0).toInt(), x);
    shake->setCurrentTime(250);
    EXPECT_EQ(window->x(), x);

    // Stopped, it is used again for the next shake.
    shake->stop();
    dialog.Shake();
    EXPECT_EQ(dialog.findChildren<QPropertyAnimation*>().size(), 1);
    EXPECT_EQ(shake->state(), QAbstractAnimation::Running);
    shake->stop();
}

// Takes one dialog through empty parts, filled parts and added contents; the order matters, as
// each step starts from the state the one before left.
TEST(BaseDialog, PartsShowWhatTheyAreGiven)
{
    BaseDialog dialog(nullptr, QString());
    auto* icon = Find<QHiResLabel>(&dialog, "icon");
    auto* title = Find<QLabel>(&dialog, "title");
    auto* message = Find<QLabel>(&dialog, "message");
    auto* column = Find<QLayout>(&dialog, "verticalLayout_2");
    ASSERT_TRUE(icon && title && message && column);
    EXPECT_EQ(message->width(), 196);

    // An empty icon, title or message hides its label; with all three gone the column drops its
    // bottom margin too.
    dialog.SetIcon(QString(), QSize(-1, -1));
    dialog.SetTitle(QString(), Qt::AlignCenter);
    dialog.SetMessage(QString(), Qt::AlignCenter);
    EXPECT_TRUE(icon->isHidden());
    EXPECT_TRUE(title->isHidden());
    EXPECT_TRUE(message->isHidden());
    EXPECT_EQ(column->contentsMargins().bottom(), 0);

    dialog.SetIcon(QStringLiteral(":/dialogs/imgs/icon_info.svg"), QSize(30, 20));
    EXPECT_FALSE(icon->isHidden());
    EXPECT_EQ(icon->minimumSize(), QSize(30, 20));
    EXPECT_EQ(icon->maximumSize(), QSize(30, 20));
    // One visible part is enough to bring the margin back.
    EXPECT_EQ(column->contentsMargins().bottom(), 24);
    dialog.SetTitle(QStringLiteral("Title"), Qt::AlignLeft);
    dialog.SetMessage(QStringLiteral("A message long enough to wrap onto a second line or more"),
                      Qt::AlignRight);
    EXPECT_FALSE(title->isHidden());
    EXPECT_EQ(title->alignment(), Qt::AlignLeft);
    EXPECT_EQ(message->alignment(), Qt::AlignRight);

    // Contents under the message or beside the column.
    auto* under = new QWidget();
    dialog.SetContents(under, Qt::Vertical);
    EXPECT_GE(Find<QLayout>(&dialog, "content_layout")->indexOf(under), 0);
    auto* beside = new QWidget();
    dialog.SetContents(beside, Qt::Horizontal);
    auto* right = Find<QLayout>(&dialog, "right_content_placeholder");
    EXPECT_GE(right->indexOf(beside), 0);
    EXPECT_EQ(right->contentsMargins(), QMargins(24, 0, 0, 0));

    // A wrapped message gets the height its lines need, also in a dialog wider than it.
    dialog.AddButton(QStringLiteral("A rather wide button"), QDialogButtonBox::ActionRole);
    dialog.AddButton(QStringLiteral("And another wide one"), QDialogButtonBox::ActionRole);
    dialog.show();
    // The premise of the next check: the buttons make the dialog wider than the message's 196 plus
    // both margins, 244 in all.
    EXPECT_GT(dialog.width(), 196 + 2 * 24);
    EXPECT_GE(message->height(), message->heightForWidth(196));
}

// The second pass moves the default from Cancel to Ok, so it also checks that the earlier button
// lost the role. autoDefault must move along: a button that has it becomes the default on getting
// the focus.
TEST(BaseDialog, DefaultButtonIsTheOneNamed)
{
    BaseDialog dialog(nullptr, QString());
    dialog.SetStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help);
    auto* box = Find<QDialogButtonBox>(&dialog, "buttonBox");
    for (QDialogButtonBox::StandardButton which : {QDialogButtonBox::Cancel, QDialogButtonBox::Ok}) {
        dialog.SetDefaultButton(which);
        for (QAbstractButton* b : box->buttons()) {
            auto* button = qobject_cast<QPushButton*>(b);
            const bool named = box->standardButton(button) == which;
            EXPECT_EQ(button->isDefault(), named);
            EXPECT_EQ(button->autoDefault(), named);
        }
    }
    // Shown, the default button keeps its part although another one comes first.
    dialog.show();
    EXPECT_TRUE(box->button(QDialogButtonBox::Ok)->isDefault());
    EXPECT_EQ(dialog.focusWidget(), box->button(QDialogButtonBox::Ok));
}

// Compares single pixels of one grabbed image with the style's colours. The points lie near edges,
// away from the text, and ColorNear is used in place of an exact comparison.
TEST(BaseDialog, PaintsTheColoursOfItsStyle)
{
    BaseDialog dialog(nullptr, QStringLiteral("Window"));
    dialog.SetTitle(QStringLiteral("Title"), Qt::AlignCenter);
    dialog.SetMessage(QStringLiteral("Message"), Qt::AlignCenter);
    dialog.SetStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    dialog.SetDefaultButton(QDialogButtonBox::Ok);
    dialog.show();
    const QImage image = widgettest::Grab(&dialog);
    auto* box = Find<QDialogButtonBox>(&dialog, "buttonBox");
    auto* ok = box->button(QDialogButtonBox::Ok);
    auto* cancel = box->button(QDialogButtonBox::Cancel);
    auto at = [&](QWidget* w, QPoint p) { return PixelAt(image, w->mapTo(&dialog, p)); };

    EXPECT_TRUE(ColorNear(PixelAt(image, QPoint(3, 3)), QColor(0x14, 0x14, 0x14)));  // title strip
    EXPECT_TRUE(ColorNear(PixelAt(image, QPoint(3, 40)), QColor(0x1C, 0x1C, 0x1C))); // body
    EXPECT_TRUE(ColorNear(at(ok, QPoint(5, ok->height() / 2)), QColor(0x00, 0x7A, 0xFF)));
    // 5 % white over the body.
    EXPECT_TRUE(ColorNear(at(cancel, QPoint(5, cancel->height() / 2)), QColor(39, 39, 39)));
    // The box itself paints nothing: the body shows between the buttons.
    const QPoint gap = cancel->geometry().right() < ok->geometry().left()
                           ? QPoint((cancel->geometry().right() + ok->geometry().left()) / 2, ok->y() + 4)
                           : QPoint((ok->geometry().right() + cancel->geometry().left()) / 2, ok->y() + 4);
    // Which of Ok and Cancel comes first depends on the platform's button order, so the gap is
    // worked out for either.
    EXPECT_TRUE(ColorNear(PixelAt(image, box->mapTo(&dialog, gap)), QColor(0x1C, 0x1C, 0x1C)));
}

// The observer records what the native application is told: exactly one activation, with the flag
// set. The window itself becomes active later, when the window system reports it, so the test
// waits for that.
TEST(QFocusDialog, ShowingItBringsTheApplicationToTheFront)
{
    std::vector<std::pair<std::string, bool>> activations;
    NSApplication::sharedApplication()->setActivationObserverForTesting(
        [&](const char* selector, bool flag) { activations.emplace_back(selector, flag); });
    QFocusDialog dialog;
    EXPECT_EQ(dialog.windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    dialog.show();
    // The observer refers to a local vector, so it is removed before the checks, which may leave
    // the test early.
    NSApplication::sharedApplication()->setActivationObserverForTesting(nullptr);
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].first, "activate");
    EXPECT_TRUE(activations[0].second);
    EXPECT_TRUE(widgettest::WaitFor([&] { return dialog.isActiveWindow(); }));
}

// Sizes are given in device-independent pixels and rendered times the window's ratio: 40 x 40
// becomes 80 x 80 at a ratio of 2. Taking the ratio from the window lets the test hold on any
// screen.
TEST(QHiResLabel, RendersForItsWindowAtTheSizeItIsGiven)
{
    QWidget window;
    auto* label = new QHiResLabel(&window);
    label->resize(40, 40);
    window.show();
    const QIcon icon(QStringLiteral(":/dialogs/imgs/icon_info.svg"));
    const qreal ratio = window.windowHandle()->devicePixelRatio();
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) { // the run that checks a high-density screen
        EXPECT_GT(ratio, 1.0);
    }
    auto rendered = [&] { return label->pixmap(Qt::ReturnByValue); };

    label->setIcon(icon);
    EXPECT_EQ(rendered().devicePixelRatio(), ratio);
    EXPECT_EQ(rendered().size(), QSize(40, 40) * ratio);
    label->setIconSize(QSize(16, 16));
    EXPECT_EQ(rendered().size(), QSize(16, 16) * ratio);
    // A negative size hands the choice back to the label's own size, which the resize then
    // changes.
    label->setIconSize(QSize(-1, -1));
    label->resize(24, 24);
    EXPECT_EQ(rendered().size(), QSize(24, 24) * ratio);

    const QImage normal = rendered().toImage();
    label->setIconMode(QIcon::Disabled);
    EXPECT_NE(rendered().toImage(), normal);

    // Moved to another screen, it renders again.
    label->setPixmap(QPixmap());
    // Emitted by hand with the same screen, so no second one is needed; the pixmap was emptied
    // first, so its size proves a new rendering.
    emit window.windowHandle()->screenChanged(window.windowHandle()->screen());
    EXPECT_EQ(rendered().size(), QSize(24, 24) * ratio);
}

} // namespace

// The update and message windows, the download progress window and the password prompt.

#include "services/QSetPasswordDialog.h"
#include "services/QUpdateDialog.h"
#include "services/QWaitingDialog.h"
#include "services/QZRMessageWindow.h"

#include "QtPrinters.h"
#include "support/widgets/WidgetTest.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

using widgettest::Find;

// A window of either kind with its answers recorded.
struct SWindow
{
    // The common base lets one test body drive both kinds of window.
    std::unique_ptr<QPromptWindow> window;
    // Each kind reports its own enumeration; stored as int, both can be compared with the same
    // expected numbers.
    QList<int> answers;
};

// A size of -1 by -1 leaves the window its own limits. The message is passed as rich text in both
// branches, which the link and line break tests rely on.
SWindow Make(bool update, int buttons, const QString& text = QStringLiteral("Message"),
             QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Dialog, QSize size = QSize(-1, -1))
{
    SWindow made;
    if (update) {
        auto* window =
            new QUpdateDialog(parent, QStringLiteral("Heading"), text, buttons, Qt::RichText, flags, size);
        QObject::connect(window, &QUpdateDialog::onUserAction,
                         [answers = &made.answers](QUpdateDialogState state) { *answers << int(state); });
        made.window.reset(window);
    } else {
        auto* window =
            new QZRMessageWindow(parent, QStringLiteral("Heading"), text, buttons, Qt::RichText, flags, size);
        QObject::connect(window, &QZRMessageWindow::onUserAction,
                         [answers = &made.answers](QZRMessageWindowState state) { *answers << int(state); });
        made.window.reset(window);
    }
    return made;
}

// The texts of a button group, left to right.
QStringList Group(const QWidget* window, const char* name)
{
    QStringList texts;
    const QBoxLayout* layout = window->findChild<QBoxLayout*>(QString::fromLatin1(name));
    // The null check makes a missing layout read as an empty group. The cast requires that the
    // layout hold nothing but push buttons; a spacer has no widget and would be dereferenced as
    // null.
    for (int i = 0; layout && i < layout->count(); ++i)
        texts << static_cast<QPushButton*>(layout->itemAt(i)->widget())->text();
    return texts;
}

TEST(PromptWindows, ButtonSetsPlaceAndAnswerTheirButtons)
{
    struct SCase
    {
        bool update;
        int set;
        QStringList left;
        QStringList right;  // left to right
        QList<int> answers; // of the buttons in creation order
        QStringList blue;   // highlighted
    };
    // Set numbers do not mean the same for both kinds: set 9 has three buttons in the update
    // window and none in the message window. Sets 0 and 10 stand for values that create no
    // buttons.
    const SCase cases[] = {
        {true, 1, {}, {"CANCEL", "OK"}, {1, 2}, {"OK"}},
        {true, 2, {}, {"CANCEL", "RETRY"}, {6, 2}, {"RETRY"}},
        {true, 3, {}, {"NO", "YES"}, {3, 4}, {"YES"}},
        {true, 4, {"CANCEL"}, {"NO", "YES"}, {3, 4, 2}, {"YES"}},
        {true, 5, {"ALWAYSNEWER"}, {"NO", "YES"}, {3, 4, 8}, {"YES"}},
        {true, 6, {}, {"OK"}, {1}, {}},
        {true, 7, {}, {"CANCEL"}, {2}, {}},
        {true, 8, {}, {"CANCEL", "RECOVER FIRUDARE"}, {6, 2}, {"RECOVER FIRUDARE"}},
        {true,
         9,
         {"Skip This Version"},
         {"Remind Me Later", "Install Update"},
         {1, 4, 2},
         {"Install Update"}},
        {true, 0, {}, {}, {}, {}},
        {true, 10, {}, {}, {}, {}},
        {false, 1, {}, {"CANCEL", "OK"}, {1, 2}, {"OK"}},
        {false, 4, {"CANCEL"}, {"NO", "YES"}, {3, 4, 2}, {"YES"}},
        {false, 6, {}, {"OK"}, {1}, {}},
        {false, 8, {}, {"CANCEL", "RECOVER FIRMWARE"}, {6, 2}, {"RECOVER FIRMWARE"}},
        {false, 9, {}, {}, {}, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE((c.update ? "update window, set " : "message window, set ") + std::to_string(c.set));
        SWindow probe = Make(c.update, c.set);
        EXPECT_EQ(Group(probe.window.get(), "layout_btn"), c.left);
        EXPECT_EQ(Group(probe.window.get(), "layout_btn_right"), c.right);
        const QList<QPushButton*> buttons = probe.window->findChildren<QPushButton*>();
        // Fatal, because the loop further down picks an answer for each button by index.
        ASSERT_EQ(buttons.size(), c.answers.size());
        for (QPushButton* button : buttons) {
            SCOPED_TRACE(button->text().toStdString());
            // Without focus on a button, Return goes to the window itself, which is how the first
            // round of the loop below sends it.
            EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
            EXPECT_EQ(button->height(), 30);
            // Comparing the two conditions checks both directions: listed buttons are blue and the
            // others are not.
            EXPECT_EQ(button->property("btn_style").toString() == QLatin1String("blue"),
                      c.blue.contains(button->text()));
        }
        // Each button of a fresh window answers once and ends the window; Return presses the first.
        const QStringList created = [&] {
            // Buttons on the right are created from right to left, followed by the left group. For
            // set 4, {"NO", "YES"} is reversed to YES, NO and then CANCEL is added, which lines up
            // with the answers 3, 4, 2. Return in round 0 must therefore answer 3.
            QStringList texts = c.right;
            std::reverse(texts.begin(), texts.end());
            return texts + c.left;
        }();
        for (int i = 0; i < created.size(); ++i) {
            SWindow window = Make(c.update, c.set);
            window.window->show();
            if (i == 0)
                QTest::keyClick(window.window.get(), Qt::Key_Return);
            else
                widgettest::FindButton(window.window.get(), created[i])->click();
            // Comparing the whole list also catches a second answer: closing a window by other
            // means reports 2, and a button that ends the window must not add that.
            EXPECT_EQ(window.answers, QList<int>{c.answers[i]}) << created[i].toStdString();
            EXPECT_FALSE(window.window->isVisible());
        }
    }
}

TEST(PromptWindows, EscapeAndTheCloseBoxAnswerCancel)
{
    for (const bool update : {true, false}) {
        SCOPED_TRACE(update ? "update window" : "message window");
        // Escape has to give 2 whatever buttons are present, so each kind gets a set that has
        // some.
        SWindow escaped = Make(update, update ? QUpdateDialogButtons::UPDATE_PROPOSITION : 1);
        escaped.window->show();
        QTest::keyClick(escaped.window.get(), Qt::Key_Escape);
        EXPECT_EQ(escaped.answers, QList<int>{2});
        EXPECT_FALSE(escaped.window->isVisible());

        SWindow closed = Make(update, 0); // no buttons: only these end it
        closed.window->show();
        closed.window->close();
        EXPECT_EQ(closed.answers, QList<int>{2});

        // Set 6 has a single OK button that answers 1, so a result of 2 can only come from Escape.
        SWindow executed = Make(update, 6);
        // Exec blocks until the window ends, so the key press is queued beforehand and runs inside
        // its event loop. With the window as context the timer is dropped if the window goes
        // first.
        QTimer::singleShot(0, executed.window.get(),
                           [w = executed.window.get()] { QTest::keyClick(w, Qt::Key_Escape); });
        EXPECT_EQ(executed.window->Exec(), 2);
        SWindow confirmed = Make(update, 6);
        QTimer::singleShot(0, confirmed.window.get(),
                           [w = confirmed.window.get()] { widgettest::FindButton(w, "OK")->click(); });
        EXPECT_EQ(confirmed.window->Exec(), 1);
    }
}

TEST(PromptWindows, CustomButtonsAnswerTheirOwnState)
{
    for (const bool update : {true, false}) {
        SCOPED_TRACE(update ? "update window" : "message window");
        SWindow window = Make(update, 1);
        // The third argument picks the group: false puts "Later" on the left, true puts
        // "Forty-two" on the right, at the left end of the buttons already there.
        window.window->AddButton(QStringLiteral("Later"), 4, false, false, false, QString());
        window.window->AddButton(QStringLiteral("Forty-two"), 42, true, false, true,
                                 QStringLiteral("color: red;"));
        EXPECT_EQ(Group(window.window.get(), "layout_btn"), QStringList{"Later"});
        EXPECT_EQ(Group(window.window.get(), "layout_btn_right"), QStringList({"Forty-two", "CANCEL", "OK"}));
        window.window->show();
        widgettest::FindButton(window.window.get(), "Later")->click();
        EXPECT_EQ(window.answers, QList<int>{4});

        // A new window, so that its answer list starts empty and holds the custom number alone.
        SWindow other = Make(update, 1);
        other.window->AddButton(QStringLiteral("Forty-two"), 42, true, false, false, QString());
        other.window->show();
        widgettest::FindButton(other.window.get(), "Forty-two")->click();
        EXPECT_EQ(other.answers, QList<int>{42});

        // No event loop runs between the call and the check, so the buttons must have left the
        // window when ClearButtons returns; deleteLater alone would still leave them among its
        // children.
        other.window->ClearButtons();
        EXPECT_TRUE(other.window->findChildren<QPushButton*>().isEmpty());
    }
}

TEST(PromptWindows, SizeFlagsAndModality)
{
    struct SCase
    {
        bool update;
        QSize size;
        QSize minimum, maximum;
    };
    // A given size is used only if both sides are usable, and it then fixes the window: 300 by 200
    // becomes minimum and maximum. With -1 by 200 or 300 by -5 the whole size is ignored and the
    // kind's limits apply, 575 wide for the update window and 420 to 900 for the message window,
    // both up to 720 high.
    const SCase cases[] = {
        {true, {-1, -1}, {575, 0}, {575, 720}},     {true, {-1, 200}, {575, 0}, {575, 720}},
        {true, {300, 200}, {300, 200}, {300, 200}}, {false, {-1, -1}, {420, 0}, {900, 720}},
        {false, {300, -5}, {420, 0}, {900, 720}},   {false, {300, 200}, {300, 200}, {300, 200}},
    };
    for (const SCase& c : cases) {
        SWindow window = Make(c.update, 6, QStringLiteral("Message"), nullptr, Qt::Dialog, c.size);
        EXPECT_EQ(window.window->minimumSize(), c.minimum);
        EXPECT_EQ(window.window->maximumSize(), c.maximum);
    }

    // Declared before the windows that get it as parent, so it is destroyed after them. Each
    // unique_ptr then deletes its window first, and Qt takes it off the parent's list; in the
    // other order the windows would be deleted twice.
    QWidget parent;
    SWindow update = Make(true, 6, QStringLiteral("m"), &parent, Qt::Tool | Qt::FramelessWindowHint);
    EXPECT_TRUE(update.window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(update.window->windowFlags() & Qt::FramelessWindowHint) << "the flags are not used";
    EXPECT_EQ(update.window->windowModality(), Qt::WindowModal);
    EXPECT_EQ(Find<QLabel>(update.window.get(), "lbl_message_2")->text(), QStringLiteral("Heading"));

    // The two kinds differ here: the message window takes the caller's flags when it has a parent
    // and stays on top only without one, while the update window stays on top even with a parent.
    SWindow child = Make(false, 6, QStringLiteral("m"), &parent, Qt::Dialog | Qt::FramelessWindowHint);
    EXPECT_TRUE(child.window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(child.window->windowFlags() & Qt::WindowStaysOnTopHint)
        << "a parent: exactly the flags given";
    EXPECT_EQ(child.window->windowModality(), Qt::ApplicationModal);
    SWindow orphan = Make(false, 6);
    EXPECT_TRUE(orphan.window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(orphan.window->findChildren<QLabel*>(QStringLiteral("lbl_message_2")).isEmpty())
        << "the message window has no heading";
}

TEST(PromptWindows, LinksOpenInTheBrowserOrAnswer)
{
    // Set up before the first click, so that the address is recorded here.
    widgettest::UrlRecorder browser;
    SWindow window =
        Make(true, 6, QStringLiteral("<a href=\"https://example.org/notes\">release notes and more</a>"));
    window.window->open();
    auto* label = Find<QLabel>(window.window.get(), "label_message");
    // The message is one long link, so a point 4 pixels in and half a line down falls on its first
    // line.
    const QPoint onLink(4, label->fontMetrics().height() / 2);
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, onLink);
    EXPECT_EQ(browser.Urls(), QList<QUrl>{QUrl(QStringLiteral("https://example.org/notes"))});
    EXPECT_TRUE(window.window->isVisible()) << "the window stays open";
    EXPECT_TRUE(window.answers.isEmpty());

    // The same click now ends in an answer: the state is 9 and the address is kept for Link(). The
    // browser's count stays at 1, from the click before.
    window.window->SetOpenExternalLinks(false);
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, onLink);
    EXPECT_EQ(window.answers, QList<int>{9});
    EXPECT_EQ(window.window->Link(), QStringLiteral("https://example.org/notes"));
    EXPECT_EQ(browser.Urls().size(), 1);
}

TEST(PromptWindows, TheMessageWindowFitsItsMessage)
{
    SWindow short_ = Make(false, 6, QStringLiteral("Cannot start"));
    // The cast is valid because Make(false, ...) builds this class; the check box and radio button
    // calls below need it.
    auto* window = static_cast<QZRMessageWindow*>(short_.window.get());
    auto* label = Find<QLabel>(window, "label_message");
    // Margins 26 and 15, the message at the window's width less 31, 11 and 20, 20 in the check
    // box's place, the button panel's 62.
    EXPECT_EQ(window->sizeHint(), QSize(420, 26 + 15 + label->heightForWidth(420 - 62) + 20 + 62));
    const int withoutCheckBox = window->sizeHint().height();
    window->SetCheckBox(QStringLiteral("Don't show again"), true);
    EXPECT_TRUE(window->IsChecked());
    EXPECT_NE(window->sizeHint().height(), withoutCheckBox) << "the shown panel counts instead of 20";

    QStringList lines;
    for (int i = 0; i < 200; ++i)
        lines << QStringLiteral("Line %1 of a long message").arg(i);
    // Joined with a line break tag because rich text folds plain newlines into spaces. At 200
    // lines the message is far taller than the limit, so the hint stops at the maximum height of
    // 720.
    SWindow long_ = Make(false, 6, lines.join(QStringLiteral("<br>")));
    EXPECT_EQ(long_.window->sizeHint().height(), 720);

    window->ShowRadioButtons(true);
    // This window was never shown, so isVisible would be false for all its children; isHidden
    // tells what was hidden explicitly.
    EXPECT_TRUE(Find<QWidget>(window, "scrollArea")->isHidden());
    EXPECT_FALSE(Find<QWidget>(window, "radio_button_widget")->isHidden());
    // The second choice is the preset one, so the first has to be checked to see the result
    // change.
    EXPECT_EQ(window->SelectedRadioButton(), 2);
    Find<QAbstractButton>(window, "rbtn_first")->setChecked(true);
    EXPECT_EQ(window->SelectedRadioButton(), 1);

    // The size lies within the message window's limits of 420 to 900 by 720, so resize does not
    // clamp it and the background can be compared exactly.
    window->resize(500, 300);
    window->UpdateBackground();
    EXPECT_EQ(window->Background().size(), QSize(500, 300));
}

TEST(WaitingDialog, TheButtonAndTheWindowReportApart)
{
    QWaitingDialog window(QStringLiteral("Updating Pyxa Webcam App"), nullptr, true);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Updating Pyxa Webcam App"));
    EXPECT_EQ(window.windowType(), Qt::Dialog);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint) << "the form's flags are replaced";
    EXPECT_EQ(Find<QLabel>(&window, "lbl_message")->text(), QStringLiteral("Ready To Install"));
    QSignalSpy clicked(&window, &QWaitingDialog::clicked);
    QSignalSpy closed(&window, &QWaitingDialog::closed);
    window.show();
    Find<QPushButton>(&window, "btn_close")->click();
    EXPECT_EQ(clicked.size(), 1);
    EXPECT_EQ(closed.size(), 0);
    EXPECT_TRUE(window.isVisible()) << "closing is the listener's business";

    // The reverse of the click above: closing the window must raise closed once and leave the
    // count of clicked alone.
    window.close();
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(clicked.size(), 1);
    EXPECT_FALSE(window.isVisible());

    // Shown again because the close above hid it; the same window has to report a second closing.
    window.show();
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(closed.size(), 2) << "Escape closes like the close box";

    auto* bar = Find<QProgressBar>(&window, "progressBar");
    window.setProgress(50, 200);
    EXPECT_EQ(bar->maximum(), 200);
    EXPECT_EQ(bar->value(), 50);
    // Qt lowers the minimum when a smaller maximum is set, so -1 is kept. A range given as 0 to -1
    // would end at 0 instead.
    window.setProgress(5, -1);
    EXPECT_EQ(bar->maximum(), -1) << "an unknown total is passed on";
    EXPECT_FALSE(bar->isTextVisible());

    QWaitingDialog buttonless(QStringLiteral("t"), nullptr, false);
    // isHidden again, as this window is never shown and isVisible would be false in any case.
    EXPECT_TRUE(Find<QPushButton>(&buttonless, "btn_close")->isHidden());
}

TEST(SetPasswordDialog, ReturnsWhatWasTyped)
{
    QSetPasswordDialog dialog;
    EXPECT_EQ(dialog.size(), QSize(400, 131));
    auto* edit = dialog.findChild<QLineEdit*>();
    // Fatal, since the pointer is used right away and again in the queued typing.
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // Queued before exec, which blocks: the typing runs in the dialog's own loop, and Return in
    // the field has to accept the dialog or exec would not come back.
    QTimer::singleShot(0, &dialog, [&] {
        QTest::keyClicks(edit, QStringLiteral("s3cret"));
        QTest::keyClick(edit, Qt::Key_Return);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.Password(), QStringLiteral("s3cret"));
}

} // namespace

/*
 * Checks what each kind of message dialog shows, what Exec and the finished signal report, and
 * whether a dialog becomes a sheet or a window of its own. A visible parent or an active modal
 * dialog makes it a sheet with the kind's small icon; with neither it stands alone with the larger
 * program icon, so many tests tell the two apart by icon size. Icons are compared pixel by pixel
 * with a fresh rendering of the expected resource. Because an open modal dialog influences where
 * the next one attaches, the tests close what they open.
 */
#include "dialogs/MessageDialog.h"
#include "dialogs/QHiResLabel.h"

#include "ProgramImages.h"
#include "support/widgets/WidgetTest.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using widgettest::AnswerNextDialog;
using widgettest::ButtonTexts;
using widgettest::Find;
using widgettest::FindButton;

// The small size marks a sheet, the large one a standalone window.
const QSize kSmallIcon(16, 16);
const QSize kAppIcon(75, 75);

// The caller owns the window and must keep it longer than the dialogs parented to it. The tests
// declare it first, so it is destroyed last. It is shown because a sheet needs a visible parent.
std::unique_ptr<QWidget> ShownParent()
{
    auto parent = std::make_unique<QWidget>();
    parent->resize(500, 400);
    parent->show();
    return parent;
}

// Both this and Shown convert to one format, since QImage treats images of different formats as
// unequal even when they look alike.
QImage Rendered(const QString& resource, QSize size)
{
    return QIcon(resource).pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage Shown(QHiResLabel* icon)
{
    return icon->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Kinds 7 and -1 lie outside those that have content of their own and must yield a dialog with
// neither icon nor buttons.
TEST(MessageDialog, EachKindHasItsIconAndButtons)
{
    const QString info = QStringLiteral(":/dialogs/imgs/icon_info.svg");
    const QString help = QStringLiteral(":/dialogs/imgs/icon_help.svg");
    const QString alert = QStringLiteral(":/dialogs/imgs/icon_alert.svg");
    const struct
    {
        int kind;
        QString icon; // empty: no icon
        QStringList buttons;
        QString defaultButton; // after showing; empty: none is chosen
    } cases[] = {
        {0, info, {"OK"}, "OK"},
        {1, help, {"No", "Yes"}, ""},
        {2, alert, {"OK"}, "OK"},
        {3, info, {}, ""},
        {4, info, {"Cancel"}, ""},
        {5, info, {"Cancel", "OK"}, "OK"},
        {6, alert, {"Ignore", "Report"}, "Report"},
        {7, QString(), {}, ""},
        {-1, QString(), {}, ""},
    };
    auto parent = ShownParent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        MessageDialog dialog(QStringLiteral("Title"), QStringLiteral("Text"),
                             static_cast<MessageDialog::EType>(c.kind), parent.get());
        auto* icon = Find<QHiResLabel>(&dialog, "icon");
        ASSERT_NE(icon, nullptr);
        // The label keeps its 16 by 16 place even for kinds without an icon. isHidden is used
        // because the dialog is not open yet, and isVisible would be false for every child.
        EXPECT_FALSE(icon->isHidden());
        EXPECT_EQ(icon->maximumSize(), kSmallIcon);
        if (c.icon.isEmpty())
            EXPECT_TRUE(icon->pixmap(Qt::ReturnByValue).isNull());
        else
            EXPECT_EQ(Shown(icon), Rendered(c.icon, kSmallIcon));
        EXPECT_EQ(Find<QLabel>(&dialog, "title")->text(), QStringLiteral("Title"));
        EXPECT_EQ(Find<QLabel>(&dialog, "title")->alignment(), Qt::AlignCenter);
        EXPECT_EQ(Find<QLabel>(&dialog, "message")->text(), QStringLiteral("Text"));

        // Opened before the buttons are examined because Qt may still choose a default button
        // while a dialog is being shown.
        dialog.open();
        EXPECT_EQ(ButtonTexts(&dialog), c.buttons);
        QString shownDefault;
        for (QPushButton* button : dialog.findChildren<QPushButton*>())
            if (button->isDefault())
                shownDefault = button->text();
        // Rows with an empty defaultButton skip the comparison, so for them no statement is made
        // about which button is the default.
        if (!c.defaultButton.isEmpty()) {
            EXPECT_EQ(shownDefault, c.defaultButton);
        }
        // An autoDefault button takes over as the default when it gets the focus. With that turned
        // off for Ignore, moving the focus there does not make it the default in place of Report.
        if (c.kind == MessageDialog::EReport) {
            EXPECT_TRUE(FindButton(&dialog, QStringLiteral("Report"))->autoDefault());
            EXPECT_FALSE(FindButton(&dialog, QStringLiteral("Ignore"))->autoDefault());
            EXPECT_FALSE(FindButton(&dialog, QStringLiteral("Ignore"))->isDefault());
        }
        // Closed at the end of each row so that it is no longer the active modal dialog when the
        // next row opens its own.
        dialog.done(QDialog::Rejected);
    }
}

TEST(MessageDialog, ExecAnswersWithTheButtonPressed)
{
    const struct
    {
        MessageDialog::EType kind;
        const char* button;
        int expected;
    } cases[] = {
        {MessageDialog::EReport, "Report", QDialog::Accepted},
        {MessageDialog::EReport, "Ignore", QDialog::Rejected},
        {MessageDialog::EQuestion, "Yes", QDialog::Accepted},
        {MessageDialog::EQuestion, "No", QDialog::Rejected},
        {MessageDialog::EOkCancel, "OK", QDialog::Accepted},
        {MessageDialog::EOkCancel, "Cancel", QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        QSize iconSize;
        // Starts as false, and the icon size as invalid, so the checks below fail if the callback
        // never ran.
        bool stripHidden = false;
        // Exec blocks until the dialog is answered, so the answer has to be arranged beforehand.
        // The callback runs inside Exec and copies what it sees into locals, because the dialog is
        // out of reach once Exec has returned.
        auto answer = AnswerNextDialog([&](QDialog* d) {
            iconSize = Find<QHiResLabel>(d, "icon")->maximumSize();
            stripHidden = Find<QLabel>(d, "window_title")->isHidden();
            FindButton(d, QString::fromUtf8(c.button))->click();
        });
        EXPECT_EQ(MessageDialog::Exec(QStringLiteral("Error"), QStringLiteral("Text"), c.kind), c.expected);
        // Standalone: the program's icon, no title strip without a window title, other windows usable.
        EXPECT_EQ(iconSize, kAppIcon);
        EXPECT_TRUE(stripHidden);
        EXPECT_FALSE(answer->wasModal);
    }

    // Over a visible parent it is a sheet with the kind's own icon.
    auto parent = ShownParent();
    QSize iconSize;
    auto answer = AnswerNextDialog([&](QDialog* d) {
        iconSize = Find<QHiResLabel>(d, "icon")->maximumSize();
        d->accept();
    });
    // The same call with a visible parent: the icon is now 16 pixels instead of 75, and the dialog
    // is modal.
    EXPECT_EQ(MessageDialog::Exec(QStringLiteral("Title"), QStringLiteral("Text"), MessageDialog::EInfo,
                                  parent.get()),
              QDialog::Accepted);
    EXPECT_EQ(iconSize, kSmallIcon);
    EXPECT_TRUE(answer->wasModal);
}

TEST(MessageDialog, WaitKindClosesOnlyWhenTheProgramFinishesIt)
{
    auto parent = ShownParent();
    QPointer<MessageDialog> dialog = MessageDialog::Sheet(QStringLiteral("Wait"), QStringLiteral("Text"),
                                                          MessageDialog::EWait, parent.get());
    QSignalSpy finished(dialog.data(), &MessageDialog::finished);
    // QDialog turns Escape into reject, so this, close and the direct reject are three ways for a
    // user or caller to dismiss a dialog. The wait kind has to ignore them all.
    QTest::keyClick(dialog, Qt::Key_Escape);
    // close returns false when the widget refuses the close event.
    EXPECT_FALSE(dialog->close());
    dialog->reject();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(finished.count(), 0);

    // done is the one way out: it emits finished once with the given result and lets the dialog
    // delete itself.
    dialog->done(QDialog::Accepted);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(dialog.isNull());
}

TEST(MessageDialog, SheetAttachesToTheActiveModalDialog)
{
    auto parent = ShownParent();
    QDialog modal(parent.get());
    modal.setWindowModality(Qt::ApplicationModal);
    modal.show();
    // The precondition of the test: the modal dialog must be the active one before Sheet looks for
    // a place to attach.
    ASSERT_EQ(QApplication::activeModalWidget(), &modal);

    // Sheet is given the plain window as parent, yet must pick the modal dialog above it. The last
    // argument makes Cancel the default in place of OK, which this kind otherwise has.
    QPointer<MessageDialog> sheet =
        MessageDialog::Sheet(QStringLiteral("Title"), QStringLiteral("Text"), MessageDialog::EOkCancel,
                             parent.get(), QDialogButtonBox::Cancel);
    EXPECT_EQ(sheet->parentWidget(), &modal);
    EXPECT_EQ(Find<QHiResLabel>(sheet, "icon")->maximumSize(), kSmallIcon);
    EXPECT_TRUE(FindButton(sheet, QStringLiteral("Cancel"))->isDefault());
    EXPECT_FALSE(FindButton(sheet, QStringLiteral("OK"))->isDefault());
    // As wide as its message needs, whatever room its title bar wants.
    EXPECT_GE(sheet->width(), Find<QLabel>(sheet, "message")->width() + 48);
    sheet->accept();
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(sheet.isNull());
}

TEST(MessageDialog, SheetWithoutAnyParentIsAStandaloneWindow)
{
    // A modal dialog left open by an earlier test would be taken as the parent and make this a
    // sheet, so its absence is checked first.
    ASSERT_EQ(QApplication::activeModalWidget(), nullptr);
    QPointer<MessageDialog> sheet =
        MessageDialog::Sheet(QStringLiteral("Title"), QStringLiteral("Text"), MessageDialog::EInfo, nullptr);
    EXPECT_EQ(sheet->parentWidget(), nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->isModal());
    // With no parent window to stay above, the dialog has to keep itself in front.
    EXPECT_TRUE(sheet->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(Find<QLabel>(sheet, "window_title")->isHidden());
    auto* icon = Find<QHiResLabel>(sheet, "icon");
    EXPECT_EQ(icon->maximumSize(), kAppIcon);
    // A standalone message shows the program's icon and not the info icon of its kind.
    EXPECT_EQ(Shown(icon), Rendered(QStringLiteral(":/imgs/res/pwa_icon.svg"), kAppIcon));
    sheet->reject();
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(sheet.isNull());
}

TEST(MessageDialog, ProgramWithoutAnIconLeavesItsPlaceEmpty)
{
    // The images are missing only while the dialog is built, which is when it fetches its icon.
    // They return at once so that the other tests find them.
    DropProgramImages();
    QPointer<MessageDialog> sheet =
        MessageDialog::Sheet(QStringLiteral("Title"), QStringLiteral("Text"), MessageDialog::EInfo, nullptr);
    RestoreProgramImages();
    auto* icon = Find<QHiResLabel>(sheet, "icon");
    EXPECT_FALSE(icon->isHidden());
    // The label keeps its full 75 by 75 although its pixmap is null, so the layout is the same
    // with and without an icon.
    EXPECT_EQ(icon->maximumSize(), kAppIcon);
    EXPECT_TRUE(icon->pixmap(Qt::ReturnByValue).isNull());
    sheet->reject();
    widgettest::FlushDeferredDeletes();
}

TEST(MessageDialog, OneSlotTellsQuestionsApartByTheirUserData)
{
    auto parent = ShownParent();
    QList<QPair<int, QString>> answers;
    // The finished signal of MessageDialog carries the user data after the result, which is how
    // one handler can serve several dialogs. The lambda refers to a local list, so both dialogs
    // have to be finished before the test returns.
    auto slot = [&](int result, const QString& data) { answers.append({result, data}); };
    MessageDialog* first = MessageDialog::Sheet(QStringLiteral("One"), QStringLiteral("?"),
                                                MessageDialog::EQuestion, parent.get());
    first->SetUserData(QStringLiteral("camera-1"));
    QObject::connect(first, &MessageDialog::finished, slot);
    // The first question is the parent of the second, so the two sheets are stacked.
    MessageDialog* second =
        MessageDialog::Sheet(QStringLiteral("Two"), QStringLiteral("?"), MessageDialog::EQuestion, first);
    second->SetUserData(QStringLiteral("camera-2"));
    QObject::connect(second, &MessageDialog::finished, slot);

    // The upper sheet is answered first, since it blocks the one below. The list must therefore
    // begin with Rejected for camera-2, followed by Accepted for camera-1.
    FindButton(second, QStringLiteral("No"))->click();
    FindButton(first, QStringLiteral("Yes"))->click();
    widgettest::FlushDeferredDeletes();
    const QList<QPair<int, QString>> expected = {{QDialog::Rejected, QStringLiteral("camera-2")},
                                                 {QDialog::Accepted, QStringLiteral("camera-1")}};
    EXPECT_EQ(answers, expected);
}

} // namespace

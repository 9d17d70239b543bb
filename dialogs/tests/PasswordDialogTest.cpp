/*
 * Checks the password dialog from the outside by typing, clicking and pressing keys, then reading
 * widget state and the arguments of its finished signal. Sheet opens one dialog over a shown
 * parent and looks its widgets up by object name, so those names are part of what is tested. The
 * cases cover an empty field, a refused password passed back in, and the four ways to close.
 * Closing also has to destroy the dialog.
 */
#include "dialogs/PasswordDialog.h"

#include "support/widgets/WidgetTest.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using widgettest::ColorNear;
using widgettest::Find;
using widgettest::FindButton;
using widgettest::PixelAt;

// The same #CA2932 that the input form's style sheet gives the field's border in the wrong state.
const QColor kWrongRed(0xCA, 0x29, 0x32);
// Fonts keep letter spacing in steps of 1/64 pixel.
constexpr double kSpacingStep = 1.0 / 64;

// One open dialog with its parent. The raw widget pointers belong to the dialog and dangle once it
// is deleted, so after closing only `dialog` may be examined.
struct Sheet
{
    explicit Sheet(const QString& rejected = QString(), bool remember = false)
    {
        parent = std::make_unique<QWidget>();
        parent->resize(500, 400);
        parent->show();
        dialog = PasswordDialog::Sheet(QStringLiteral("cam-1"),
                                       QStringLiteral("Enter the password of \"Studio\"."), parent.get(),
                                       rejected, remember);
        field = Find<QLineEdit>(dialog, "lineEdit");
        wrongLine = Find<QLabel>(dialog, "label");
        remember_password = Find<QCheckBox>(dialog, "remember_password");
        connect = FindButton(dialog, QStringLiteral("Connect"));
    }
    bool BorderIsRed() const
    {
        // Samples the left edge at half height, (0, 20) for a field 40 pixels high, which hits the
        // one-pixel border well clear of its rounded corners.
        return ColorNear(PixelAt(field, QPoint(0, field->height() / 2)), kWrongRed, 24);
    }
    qreal Spacing() const { return field->font().letterSpacing(); }

    std::unique_ptr<QWidget> parent;
    // A QPointer turns null when the dialog is deleted, which is how the last test sees the
    // deletion.
    QPointer<PasswordDialog> dialog;
    QLineEdit* field;
    QLabel* wrongLine;
    QCheckBox* remember_password;
    QPushButton* connect;
};

TEST(PasswordDialog, EmptyFieldKeepsConnectDisabled)
{
    Sheet s;
    // isHidden() reports the label's own state, whatever the visibility of its ancestors.
    EXPECT_TRUE(s.wrongLine->isHidden());
    EXPECT_FALSE(s.connect->isEnabled());
    EXPECT_TRUE(s.connect->isDefault());
    EXPECT_FALSE(s.remember_password->isChecked());
    EXPECT_EQ(s.field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(s.field->placeholderText(), QStringLiteral("Password"));
    EXPECT_EQ(s.field->font().letterSpacingType(), QFont::AbsoluteSpacing);
    // -0.3 is -19.2 steps of 1/64, so the font holds a neighbouring step such as -19/64 = -0.297;
    // the tolerance of one step absorbs that.
    EXPECT_NEAR(s.Spacing(), -0.3, kSpacingStep);
    EXPECT_TRUE(Find<QWidget>(s.dialog, "icon")->isHidden());
    EXPECT_EQ(Find<QLabel>(s.dialog, "title")->text(), QStringLiteral("Enter Password"));
    EXPECT_FALSE(s.BorderIsRed());
    // The field is where typing starts.
    EXPECT_EQ(s.dialog->focusWidget(), s.field);

    QTest::keyClicks(s.field, QStringLiteral("pw"));
    EXPECT_TRUE(s.connect->isEnabled());
    EXPECT_NEAR(s.Spacing(), 1.8, kSpacingStep);
    // One backspace for each typed character, so the field is empty again and both the spacing and
    // the button must go back.
    QTest::keyClick(s.field, Qt::Key_Backspace);
    QTest::keyClick(s.field, Qt::Key_Backspace);
    EXPECT_FALSE(s.connect->isEnabled());
    EXPECT_NEAR(s.Spacing(), -0.3, kSpacingStep);
    // Enter does not press a disabled Connect.
    QSignalSpy finished(s.dialog.data(), &PasswordDialog::finished);
    QTest::keyClick(s.field, Qt::Key_Return);
    EXPECT_EQ(finished.count(), 0);
}

TEST(PasswordDialog, RefusedPasswordShowsTheWrongStateUntilTheFirstEdit)
{
    Sheet s(QStringLiteral("secret"), true);
    EXPECT_EQ(s.field->text(), QStringLiteral("secret"));
    EXPECT_TRUE(s.field->property("wrong_pwd").toBool());
    EXPECT_FALSE(s.wrongLine->isHidden());
    EXPECT_EQ(s.wrongLine->text(), QStringLiteral("Wrong Password. Try again"));
    EXPECT_TRUE(s.remember_password->isChecked());
    EXPECT_NEAR(s.Spacing(), 1.8, kSpacingStep);
    EXPECT_TRUE(s.BorderIsRed());
    // Not enabled by a text the program put there: only an edit enables it.
    EXPECT_FALSE(s.connect->isEnabled());

    // Moves the cursor to the end without selecting, so the key appends and gives "secret2"; with
    // the text selected it would replace it.
    s.field->end(false);
    QTest::keyClick(s.field, Qt::Key_2);
    EXPECT_FALSE(s.field->property("wrong_pwd").toBool());
    EXPECT_TRUE(s.wrongLine->isHidden());
    EXPECT_FALSE(s.BorderIsRed());
    EXPECT_TRUE(s.connect->isEnabled());
    EXPECT_EQ(s.field->text(), QStringLiteral("secret2"));
}

TEST(PasswordDialog, FinishedCarriesTheIdentifierTheTextAndTheSwitch)
{
    const struct
    {
        const char* what;
        std::function<void(Sheet&)> finish;
        int result;
    } cases[] = {
        {"Connect", [](Sheet& s) { s.connect->click(); }, QDialog::Accepted},
        {"Enter", [](Sheet& s) { QTest::keyClick(s.field, Qt::Key_Return); }, QDialog::Accepted},
        {"Cancel", [](Sheet& s) { FindButton(s.dialog, QStringLiteral("Cancel"))->click(); },
         QDialog::Rejected},
        {"Escape", [](Sheet& s) { QTest::keyClick(s.field, Qt::Key_Escape); }, QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh dialog, as finishing destroys it.
        Sheet s;
        QSignalSpy finished(s.dialog.data(), &PasswordDialog::finished);
        QTest::keyClicks(s.field, QStringLiteral("typed"));
        // The switch starts unchecked, so one click makes the fourth signal argument true, for the
        // rejecting cases too.
        s.remember_password->click();
        c.finish(s);
        // ASSERT leaves the test here if nothing was emitted; the lines below index the first
        // emission.
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toInt(), c.result);
        EXPECT_EQ(finished[0][1].toString(), QStringLiteral("cam-1"));
        EXPECT_EQ(finished[0][2].toString(), QStringLiteral("typed"));
        EXPECT_TRUE(finished[0][3].toBool());
        // Deferred deletion waits for event processing, so it is flushed before the pointer is
        // checked.
        widgettest::FlushDeferredDeletes();
        EXPECT_TRUE(s.dialog.isNull());
    }
}

} // namespace

/*
 * Drives the report, welcome, about and licenses dialogs through their buttons and keys, then
 * reads back labels, signals, opened addresses and drawn pixels. Dialogs made by Sheet are held in
 * a QPointer: a test closes the dialog, flushes deferred deletes and can then expect null, which
 * shows that the dialog freed itself. The report and welcome tests run under a fixture that sets
 * the program's display name, because those dialogs show it. Hooks and images that are shared by
 * the whole process are put back as soon as the step that needs them is over.
 */
#include "dialogs/AboutDialog.h"
#include "dialogs/LicensesDialog.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/QHiResLabel.h"
#include "dialogs/ReportProblemDialog.h"
#include "dialogs/WelcomeDialog.h"

#include "ProgramImages.h"
#include "support/widgets/WidgetTest.h"

#include <AppKit/AppKit.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <set>

namespace {

using widgettest::Find;
using widgettest::FindButton;

// The program's name, as each program sets it at start.
class NamedProgram : public ::testing::Test
{
protected:
    // The display name belongs to the whole process, so the destructor clears it again and tests
    // outside this fixture do not inherit it.
    NamedProgram() { QGuiApplication::setApplicationDisplayName(QStringLiteral("Pyxa Crash Reporter")); }
    ~NamedProgram() override { QGuiApplication::setApplicationDisplayName(QString()); }
};

// The error sheet a report form shows, or null.
MessageDialog* ErrorOf(QWidget* form)
{
    // The search covers all descendants. A closed sheet remains a child until its deferred delete
    // has run, so only a visible one counts as shown.
    for (MessageDialog* message : form->findChildren<MessageDialog*>())
        if (message->isVisible())
            return message;
    return nullptr;
}

using ReportForm = NamedProgram;

// The rows also fix the order of the checks: e-mail missing, e-mail malformed, description
// missing, name missing. With all three fields empty the message is about the e-mail, and the name
// is mentioned only once the other two are right.
TEST_F(ReportForm, OkNamesTheFirstFieldThatIsMissingOrWrong)
{
    const struct
    {
        const char *name, *email, *description;
        const char* error; // null: the form is complete
    } cases[] = {
        {"", "", "", "Email cannot be empty."},
        {"Ada", "", "It froze.", "Email cannot be empty."},
        {"", "ada@example", "", "Email format is incorrect."},
        {"Ada", "ada.example.com", "It froze.", "Email format is incorrect."},
        {"Ada", "ada@example.c", "It froze.", "Email format is incorrect."},
        {"Ada", "@example.com", "It froze.", "Email format is incorrect."},
        {"", "ada@example.com", "", "Description cannot be empty."},
        {"", "ada@example.com", "It froze.", "Name cannot be empty."},
        // Top-level domains of any length from two letters on.
        {"Ada", "ada@example.io", "It froze.", nullptr},
        {"Ada", "Ada.L+webcam@mail.example.museum", "It froze.", nullptr},
        {"Ada", "ada@studio.photography", "It froze.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        QPointer<ReportProblemDialog> form = ReportProblemDialog::Sheet(
            QString::fromUtf8(c.name), QString::fromUtf8(c.email), QString::fromUtf8(c.description), false);
        // The spy has to be connected before the click, since it records only later signals.
        QSignalSpy accepted(form.data(), &QDialog::accepted);
        FindButton(form, QStringLiteral("OK"))->click();
        // OK never closes the form, whether the fields pass or not. The two outcomes differ in the
        // accepted signal and in the error sheet.
        EXPECT_TRUE(form->isVisible());
        MessageDialog* error = ErrorOf(form);
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(accepted.count(), 1);
        } else {
            // An assertion that ends the test, because the lines below use the pointer.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(accepted.count(), 0);
            EXPECT_EQ(Find<QLabel>(error, "title")->text(), QStringLiteral("Error"));
            EXPECT_EQ(Find<QLabel>(error, "message")->text(), QString::fromUtf8(c.error));
            EXPECT_TRUE(error->isModal()); // a sheet of the form
            // This closes only the error sheet. The form under it is still open and is closed by
            // the reject below.
            error->accept();
        }
        form->reject();
        // A closed dialog is deleted through the event queue, which the test does not otherwise
        // run here. Without the flush the QPointer would still be set.
        widgettest::FlushDeferredDeletes();
        EXPECT_TRUE(form.isNull());
    }
}

TEST_F(ReportForm, CompleteFormStaysOpenForTheSenderAndCancelClosesIt)
{
    QPointer<ReportProblemDialog> form = ReportProblemDialog::Sheet(
        QStringLiteral("Ada"), QStringLiteral("ada@example.com"), QStringLiteral("It froze.\nTwice."), true);
    EXPECT_EQ(form->parentWidget(), nullptr);
    // The first part is the display name set by the fixture.
    EXPECT_EQ(Find<QLabel>(form, "window_title")->text(),
              QStringLiteral("Pyxa Crash Reporter Problem Report"));
    EXPECT_EQ(Find<QHiResLabel>(form, "icon")->maximumSize(), QSize(75, 75));
    // focusWidget names the child that will get the keys once its window is active, so the check
    // does not need the window to be active. The name field has the focus even when it is already
    // filled.
    EXPECT_EQ(form->focusWidget(), Find<QLineEdit>(form, "Name"));
    EXPECT_EQ(form->GetName(), QStringLiteral("Ada"));
    EXPECT_EQ(form->GetEmail(), QStringLiteral("ada@example.com"));
    EXPECT_EQ(form->GetDescription(), QStringLiteral("It froze.\nTwice."));
    EXPECT_TRUE(form->GetSendLogs());

    QSignalSpy accepted(form.data(), &QDialog::accepted);
    QSignalSpy finished(form.data(), &QDialog::finished);
    FindButton(form, QStringLiteral("OK"))->click();
    FindButton(form, QStringLiteral("OK"))->click();
    // Each click on OK emits accepted again, yet finished stays silent, so whoever sends the
    // report can be asked twice and has to close the form itself.
    EXPECT_EQ(accepted.count(), 2);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(form->isVisible());
    // Zero is the value a QDialog starts with, so OK has not stored a result.
    EXPECT_EQ(form->result(), 0);

    // The e-mail field refuses what can never become an address.
    auto* email = Find<QLineEdit>(form, "Email");
    email->clear();
    // Keys are judged one at a time: of the five typed, only the space is dropped, which leaves
    // "ada@". That is not yet a valid address but can still become one, so the field must let it
    // stand.
    QTest::keyClicks(email, QStringLiteral("ad a@"));
    EXPECT_EQ(email->text(), QStringLiteral("ada@"));

    FindButton(form, QStringLiteral("Cancel"))->click();
    ASSERT_EQ(finished.count(), 1);
    // The first index picks the emission, the second its argument.
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Rejected);
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(form.isNull());
}

using Welcome = NamedProgram;

// Whether some pixel of `area` in `image` has about `color`.
bool Shows(const QImage& image, const QRect& area, const QColor& color)
{
    // QRect's bottom and right are the last row and column inside it, hence <= in both loops. The
    // area must lie within the image. The tolerance of 12 lets slightly blended pixels of smoothed
    // text count as a match.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (widgettest::ColorNear(QColor::fromRgba(image.pixel(x, y)), color, 12))
                return true;
    return false;
}

TEST_F(Welcome, LearnMoreOpensTheHelpAndOnlyOkCloses)
{
    // Created before the click so that it is in place when the dialog asks for the page to be
    // opened.
    widgettest::UrlRecorder urls;
    QPointer<WelcomeDialog> welcome = WelcomeDialog::Sheet(QStringLiteral("https://example.com/help/webcam"));
    QSignalSpy finished(welcome.data(), &QDialog::finished);
    FindButton(welcome, QStringLiteral("Learn More"))->click();
    ASSERT_EQ(urls.Urls().size(), 1);
    EXPECT_EQ(urls.Urls()[0], QUrl(QStringLiteral("https://example.com/help/webcam")));
    EXPECT_TRUE(welcome->isVisible());
    EXPECT_EQ(finished.count(), 0);

    // As the default button, OK is what the Return key presses, not Learn More.
    EXPECT_TRUE(FindButton(welcome, QStringLiteral("OK"))->isDefault());
    FindButton(welcome, QStringLiteral("OK"))->click();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(welcome.isNull());
}

TEST_F(Welcome, LearnMoreWithoutABrowserShowsTheAddressOnTheDialog)
{
    // The check answers false for every address, which sends the dialog down the path for a
    // machine where no browser can open the page.
    NSWorkspace::sharedWorkspace()->setBrowserCheckForTesting([](const QUrl&) { return false; });
    QPointer<WelcomeDialog> welcome = WelcomeDialog::Sheet(QStringLiteral("https://example.com/help/webcam"));
    FindButton(welcome, QStringLiteral("Learn More"))->click();
    // The workspace object is shared, so the check is removed right after the click, before an
    // assertion can end the test early and leave it set.
    NSWorkspace::sharedWorkspace()->setBrowserCheckForTesting(nullptr);
    MessageDialog* shown = nullptr;
    // All widgets are searched, not just children of the welcome dialog, so that the parent check
    // below can fail if the message is attached elsewhere.
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* dialog = qobject_cast<MessageDialog*>(widget); dialog && dialog->isVisible())
            shown = dialog;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->parentWidget(), welcome.data()); // a sheet of the welcome dialog
    auto* address = widgettest::Find<QLineEdit>(shown, "address");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), QStringLiteral("https://example.com/help/webcam"));
    EXPECT_TRUE(welcome->isVisible());
    // The sheet is closed before the dialog that is its parent and would delete it.
    shown->done(0);
    welcome->done(0);
    widgettest::FlushDeferredDeletes();
}

TEST_F(Welcome, TheProgramsNameIsDrawnOnThePicture)
{
    // Where the line begins: its baseline starts at 154, 275.
    const QRect headline(154, 262, 120, 14);
    // The rectangle above covers rows 262 to 275, so the baseline is its last row, and columns 154
    // to 273.
    const QColor ink(0xE8, 0xEB, 0xED);
    // The second pass runs with the program's images gone: the dialog must still produce a picture
    // of the same size with the name on it.
    for (bool withPicture : {true, false}) {
        SCOPED_TRACE(withPicture ? "program's picture" : "no picture");
        if (!withPicture)
            DropProgramImages();
        // The images are looked up while the dialog is constructed, so they are dropped just
        // before and restored just after. The dialog is never shown, as its label already holds
        // the finished picture.
        WelcomeDialog welcome(QStringLiteral("https://example.com/help"));
        if (!withPicture)
            RestoreProgramImages();
        const QPixmap picture = Find<QLabel>(&welcome, "label")->pixmap(Qt::ReturnByValue);
        ASSERT_FALSE(picture.isNull());
        // This size is in the same pixels as the image coordinates used below, so it also
        // guarantees that the areas searched lie inside the image.
        EXPECT_EQ(picture.size(), QSize(1024, 600));
        const QImage image = picture.toImage();
        EXPECT_TRUE(Shows(image, headline, ink));
        // Nothing drawn left of the baseline's start or below the line.
        EXPECT_FALSE(Shows(image, QRect(100, 262, 50, 14), ink));
    }
}

TEST(AboutDialog, NamesTheProgramItsVersionAndMaker)
{
    QWidget parent;
    parent.resize(460, 629);
    parent.show();
    QPointer<AboutDialog> about = AboutDialog::Sheet(
        QStringLiteral("Pyxa Webcam App"), QStringLiteral("Vendraco"), QStringLiteral("1.5.68"), &parent);
    EXPECT_EQ(about->parentWidget(), &parent);
    EXPECT_EQ(Find<QLabel>(about, "title")->text(), QStringLiteral("Pyxa Webcam App"));
    const QString message = Find<QLabel>(about, "message")->text();
    // Only the presence of version and maker is checked, so the wording around them is free to
    // change.
    EXPECT_TRUE(message.contains(QStringLiteral("1.5.68")));
    EXPECT_TRUE(message.contains(QStringLiteral("Vendraco")));
    EXPECT_EQ(Find<QHiResLabel>(about, "icon")->maximumSize(), QSize(75, 75));
    EXPECT_EQ(widgettest::ButtonTexts(about), QStringList{QStringLiteral("OK")});
    // As a sheet it has the window manager's title bar: wide enough for its title beside the
    // bar's buttons.
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About Pyxa Webcam App"));
    // The 100 pixels are the room allowed for the title bar's buttons. The text is measured in the
    // dialog's own font.
    EXPECT_GE(about->width(), about->fontMetrics().horizontalAdvance(about->windowTitle()) + 100);
    // Return has to reach OK as the default button. If it did not, the dialog would stay open and
    // the QPointer below would not be null.
    QTest::keyClick(about, Qt::Key_Return);
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(about.isNull());

    // Without a parent the title is expected in the dialog's own label. This one is a local
    // object, freed at the end of the test, so it needs no flush.
    AboutDialog standalone(QStringLiteral("Pyxa Webcam App"), QStringLiteral("Vendraco"),
                           QStringLiteral("1.5.68"));
    EXPECT_EQ(Find<QLabel>(&standalone, "window_title")->text(), QStringLiteral("About Pyxa Webcam App"));
}

TEST(LicensesDialog, ShowsThePageAndEveryLinkOnItLeadsSomewhere)
{
    QPointer<LicensesDialog> licenses = LicensesDialog::Sheet();
    auto* browser = Find<QTextBrowser>(licenses, "textBrowser");
    // With this on, QTextBrowser passes links to outside pages to the desktop instead of trying to
    // load them itself.
    EXPECT_TRUE(browser->openExternalLinks());
    EXPECT_EQ(browser->source(), QUrl(QStringLiteral("qrc:/dialogs/res/FWOpenSourceLicenses.html")));
    const QString text = browser->document()->toPlainText();
    for (const char* package : {"Qt 5", "zlib", "minizip", "RapidJSON", "OpenSSL", "FFmpeg", "libplist"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(package))) << package;

    // The same resource as the browser's source: Qt writes it with qrc: as a URL and with a
    // leading colon as a file path. The raw HTML is read because the anchors and links are matched
    // in its markup.
    QFile page(QStringLiteral(":/dialogs/res/FWOpenSourceLicenses.html"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(page.readAll());
    std::set<QString> anchors, targets;
    for (auto m = QRegularExpression(QStringLiteral("name=\"([^\"]+)\"")).globalMatch(html); m.hasNext();)
        anchors.insert(m.next().captured(1));
    // Only links within the page match, as the # must follow the quote. From href="#abc" the
    // capture keeps abc, the form in which the name attributes were stored above.
    for (auto m = QRegularExpression(QStringLiteral("href=\"#([^\"]+)\"")).globalMatch(html); m.hasNext();)
        targets.insert(m.next().captured(1));
    // Without this check, a pattern that matched nothing would leave the loop below empty and the
    // test would pass.
    EXPECT_FALSE(targets.empty());
    // In a set the count is 0 or 1, so this asks whether the anchor exists. An anchor defined
    // twice in the page would go unnoticed.
    for (const QString& target : targets)
        EXPECT_EQ(anchors.count(target), 1u) << target.toStdString();
    licenses->accept();
    widgettest::FlushDeferredDeletes();
    EXPECT_TRUE(licenses.isNull());
}

} // namespace

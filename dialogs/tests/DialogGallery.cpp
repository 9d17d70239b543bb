// Screenshots of every dialog kind (see scripts/screenshots).

#include "dialogs/AboutDialog.h"
#include "dialogs/LicensesDialog.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/PasswordDialog.h"
#include "dialogs/ReportProblemDialog.h"
#include "dialogs/WelcomeDialog.h"

#include "support/widgets/Gallery.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>

namespace {

// A stand-in for the program's main window, for dialogs shown as its sheets.
QWidget* MainWindow()
{
    // Each call makes a new window with no parent, so entries do not share one. Nothing in this
    // file deletes it.
    auto* window = new QWidget();
    window->setWindowTitle(QStringLiteral("Pyxa Webcam App"));
    window->setObjectName(QStringLiteral("mainWindow"));
    // The selector names this one object because Qt hands a parent's style sheet down to its
    // children, dialogs included. A plain QWidget rule would also paint the sheets opened over
    // this window. It matches only while the object name set above stays the same.
    window->setStyleSheet(QStringLiteral("QWidget#mainWindow { background: #2A2D31; }"));
    window->resize(460, 420);
    window->move(40, 40);
    // Shown before it is returned, because a message takes the form of a sheet when its parent is
    // visible.
    window->show();
    return window;
}

const char* const kQuestion =
    "Connecting to the Pyxa Webcam App will interrupt another active Webcam session";

} // namespace

// Each Add pairs a picture's name with a function that opens one dialog in one state. Run comes
// last, when the list is complete, and its result is the exit status.
int main(int argc, char** argv)
{
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    // Set before any dialog is built, since dialogs put this name in their texts, such as the
    // title of the problem report.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Pyxa Webcam App"));
    QFont font = QApplication::font();
    // A size in pixels does not follow the screen's dots per inch as a point size would. The
    // family stays that of the default font.
    font.setPixelSize(13);
    QApplication::setFont(font);

    // A row's index is the kind it is shown as: "Please wait" is row 3 and so kind 3. Moving a row
    // would pair its text with another kind's icon and buttons.
    const struct
    {
        const char* title;
        const char* text;
    } kinds[] = {
        {"Camera added", "The camera is ready to connect."},
        {"Warning", kQuestion},
        {"Unable to connect", "Unable to connect:\ncamera is busy."},
        {"Please wait", "Installing the camera extension…"},
        {"Connecting", "Waiting for the camera to answer."},
        {"Update available", "A new version is ready to install. Install it now?"},
        {"Error", "Another instance is already running"},
        {"Unknown kind", "A kind with no icon and no button."},
    };

    widgettest::Gallery gallery;
    // The bound equals the number of rows and must change with them.
    for (int kind = 0; kind < 8; ++kind) {
        // The number is captured by value because it changes with each pass. The array can be
        // captured by reference since it lives until main returns, after Run. The names go from
        // message_kind_0 to message_kind_7.
        gallery.Add(QStringLiteral("message_kind_%1").arg(kind), [kind, &kinds] {
            MessageDialog::Sheet(QString::fromUtf8(kinds[kind].title), QString::fromUtf8(kinds[kind].text),
                                 static_cast<MessageDialog::EType>(kind), MainWindow());
        });
    }
    // With no parent and no modal dialog open, the same question as kind 1 becomes a window of its
    // own with the program's icon.
    gallery.Add(QStringLiteral("message_standalone_question"), [] {
        MessageDialog::Sheet(QStringLiteral("Warning"), QString::fromUtf8(kQuestion),
                             MessageDialog::EQuestion, nullptr);
    });
    gallery.Add(QStringLiteral("message_standalone_error"), [] {
        // Built directly instead of through Sheet, so that the icon and the window title can be
        // set before it opens.
        auto* dialog =
            new MessageDialog(QStringLiteral("Error"), QStringLiteral("Another instance is already running"),
                              MessageDialog::EReport, nullptr);
        dialog->SetIcon(QStringLiteral(":/imgs/res/pwa_icon.svg"), QSize(75, 75));
        dialog->setWindowTitle(QString());
        // Unlike exec, open returns at once, so the entry's function can end while the dialog is
        // on screen.
        dialog->open();
    });
    gallery.Add(QStringLiteral("password"), [] {
        PasswordDialog::Sheet(QStringLiteral("studio"), QStringLiteral("Enter the password of \"Studio\"."),
                              MainWindow());
    });
    gallery.Add(QStringLiteral("password_wrong"), [] {
        PasswordDialog::Sheet(QStringLiteral("studio"), QStringLiteral("Enter the password of \"Studio\"."),
                              MainWindow(), QStringLiteral("secret"), true);
    });
    gallery.Add(QStringLiteral("password_typed"), [] {
        PasswordDialog* dialog = PasswordDialog::Sheet(
            QStringLiteral("studio"), QStringLiteral("Enter the password of \"Studio\"."), MainWindow());
        // findChild gives null when no child has that object name, so the names used here must
        // match those in the dialog.
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("lineEdit"));
        field->setText(QStringLiteral("hunter22"));
        // setText emits textChanged but not textEdited, which is kept for changes by the user. The
        // slot is therefore called by hand, as typing would have done.
        dialog->onTextEdited(field->text());
        dialog->findChild<QCheckBox*>(QStringLiteral("remember_password"))->setChecked(true);
    });
    gallery.Add(QStringLiteral("password_standalone"), [] {
        PasswordDialog::Sheet(QStringLiteral("studio"), QStringLiteral("Enter the password of \"Studio\"."),
                              nullptr);
    });
    gallery.Add(QStringLiteral("report"),
                [] { ReportProblemDialog::Sheet(QString(), QString(), QString(), false); });
    gallery.Add(QStringLiteral("report_filled"), [] {
        ReportProblemDialog::Sheet(QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.museum"),
                                   QStringLiteral("The picture freezes after a few minutes of streaming.\n\n"
                                                  "It happens with both cameras."),
                                   true);
    });
    gallery.Add(QStringLiteral("report_error"), [] {
        // The address has no dot after the @. The form checks the e-mail before the description,
        // so the error shown is about the address although the description is empty too.
        ReportProblemDialog* dialog = ReportProblemDialog::Sheet(
            QStringLiteral("Ada"), QStringLiteral("ada@example"), QString(), false);
        dialog->accept();
    });
    gallery.Add(QStringLiteral("welcome"),
                [] { WelcomeDialog::Sheet(QStringLiteral("https://example.com/help/webcam")); });
    gallery.Add(QStringLiteral("about"), [] {
        AboutDialog::Sheet(QStringLiteral("Pyxa Webcam App"), QStringLiteral("Vendraco"),
                           QStringLiteral("1.5.68"), MainWindow());
    });
    // Without a parent the dialog shows its title in a label of its own, where the sheet above has
    // a title bar.
    gallery.Add(QStringLiteral("about_standalone"), [] {
        AboutDialog::Sheet(QStringLiteral("Pyxa Webcam App"), QStringLiteral("Vendraco"),
                           QStringLiteral("1.5.68"));
    });
    gallery.Add(QStringLiteral("licenses"), [] { LicensesDialog::Sheet(); });
    return gallery.Run(QCoreApplication::arguments());
}

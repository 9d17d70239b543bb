// Screenshots of the crash dialog and the messages it shows (see scripts/screenshots).

#include "crash_reporter/QCrashDialog.h"
#include "dialogs/MessageDialog.h"

#include "support/widgets/Gallery.h"

#include <QApplication>
#include <QLineEdit>
#include <QTextEdit>

namespace {

// The dialog is on the heap and deletes itself when closed, so the returned pointer holds only
// while it is open. open() returns at once, unlike exec(), which lets an entry go on to change the
// form or call a slot on it.
QCrashDialog* Shown(bool filled, const SCrashDialogConfig& config = SCrashDialogConfig())
{
    auto* dialog = new QCrashDialog(nullptr, config);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->move(40, 40);
    if (filled) {
        dialog->findChild<QLineEdit*>(QStringLiteral("userName"))->setText(QStringLiteral("Ada Lovelace"));
        dialog->findChild<QLineEdit*>(QStringLiteral("userEmail"))
            ->setText(QStringLiteral("ada@example.com"));
        dialog->findChild<QTextEdit*>(QStringLiteral("description"))
            ->setPlainText(QStringLiteral("The application closed while I unplugged the camera."));
    }
    dialog->open();
    return dialog;
}

// Sent from a build that lacks the support desk or the archive password: the message says why.
void SentFromBuildWithout(bool desk, bool password)
{
    // An entry passes false for exactly one part, so the message shown is the one for that part
    // and not for the other.
    SCrashDialogConfig config;
    // A desk named but never reached, or none.
    config.desk = desk ? SZendeskConfig{QUrl(QStringLiteral("https://desk.example.invalid/api/v2")),
                                        QStringLiteral("agent@example.invalid"), QStringLiteral("token")}
                       : SZendeskConfig{};
    config.archivePassword = password ? QStringLiteral("Gallery0pass") : QString();
    Shown(true, config)->on_buttonBox_accepted();
    // The reason comes from the event loop, after the progress sheet.
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);

    widgettest::Gallery gallery;
    gallery.Add(QStringLiteral("crash_dialog"), [] { Shown(false); });
    gallery.Add(QStringLiteral("crash_dialog_filled"), [] { Shown(true); });
    // The form is complete except for an address without a top-level domain, so pressing Ok stops
    // at the format check and its error sheet stays up for the picture.
    gallery.Add(QStringLiteral("crash_dialog_invalid_email"), [] {
        QCrashDialog* dialog = Shown(true);
        dialog->findChild<QLineEdit*>(QStringLiteral("userEmail"))->setText(QStringLiteral("ada@example"));
        dialog->on_buttonBox_accepted();
    });
    // Puts the waiting sheet up by hand. No send is started, so nothing replaces the sheet before
    // the picture is taken.
    gallery.Add(QStringLiteral("crash_dialog_sending"), [] {
        MessageDialog::Sheet(QStringLiteral("Report problem"), QStringLiteral("Sending report..."),
                             MessageDialog::EWait, Shown(true));
    });
    // This entry and the next two call the dialog's result slots directly, as if the desk had
    // answered, so they need neither a server nor a network.
    gallery.Add(QStringLiteral("crash_dialog_sent"), [] { Shown(true)->onTicketCreationSuccess(); });
    gallery.Add(QStringLiteral("crash_dialog_upload_failed"),
                [] { Shown(true)->onFileUploadError(QStringLiteral("Attachment too large")); });
    gallery.Add(QStringLiteral("crash_dialog_offline"), [] { Shown(true)->onFileUploadError(QString()); });
    gallery.Add(QStringLiteral("crash_dialog_no_support_desk"), [] { SentFromBuildWithout(false, true); });
    gallery.Add(QStringLiteral("crash_dialog_no_archive_password"),
                [] { SentFromBuildWithout(true, false); });
    return gallery.Run(QCoreApplication::arguments());
}

// Screenshots of the update, progress, message, password and debug windows (see
// scripts/screenshots).

#include "services/DebugDialog.h"
#include "services/QLogSender.h"
#include "services/QSetPasswordDialog.h"
#include "services/QUpdateDialog.h"
#include "services/QWaitingDialog.h"
#include "services/QZRMessageWindow.h"
#include "services/ReportWindows.h"

#include "support/widgets/Gallery.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QTabWidget>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

void Update(const QString& heading, const QString& text, int buttons)
{
    // QSize(-1, -1) is Qt's invalid size, so no particular size is asked for.
    auto* window =
        new QUpdateDialog(nullptr, heading, text, buttons, Qt::RichText, Qt::Dialog, QSize(-1, -1));
    window->setWindowTitle(QStringLiteral("Pyxa Webcam App"));
    // open() returns at once, whereas exec() would hold up the gallery until someone closed the
    // window.
    window->open();
}

// Returns the window so that a scene can take it further, as "progress_ready" does.
QWaitingDialog* Progress()
{
    auto* window = new QWaitingDialog(QStringLiteral("Updating Pyxa Webcam App"), nullptr, true);
    window->setMessage(QStringLiteral("Downloading update..."));
    // 3400000 of 8200000 is about 41 percent, a bar visibly under way.
    window->setProgress(3400000, 8200000);
    window->show();
    return window;
}

// The tab is given by the object name of its page, not by its caption, and the name must exist in
// the dialog.
DebugDialog* Debug(const char* tab)
{
    auto* window = new DebugDialog(false, true, 200);
    window->findChild<QTabWidget*>(QStringLiteral("tabWidget"))
        ->setCurrentWidget(window->findChild<QWidget*>(QString::fromLatin1(tab)));
    window->show();
    return window;
}

// What the form of a report shows filled in.
class CFilledReport : public IReportSettings
{
public:
    SReportInfo GetReportInfo() const override
    {
        // Fixed values, so the pictures do not depend on the settings of the machine that takes
        // them.
        return {QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.com"),
                QStringLiteral("The picture froze after the camera woke up."), true};
    }
    // Discards what the form saves, so one scene cannot change what the next one shows.
    void SetReportInfo(const SReportInfo&) override {}
};

// A problem report sent from a build that lacks the support desk or the archive password: the
// form, the progress sheet and the error sheet that says why.
void ReportFromBuildWithout(bool desk, bool password)
{
    // Static, as the windows are still on screen when this function returns and the folder must
    // exist as long as they do.
    static QTemporaryDir folder;
    // Keeps the senders alive after the call for the same reason. Each call adds one and none is
    // removed here.
    static std::vector<std::unique_ptr<QLogSender>> senders;
    SLogSenderConfig config;
    // A desk named but never reached, or none.
    config.desk = desk ? SZendeskConfig{QUrl(QStringLiteral("https://desk.example.invalid/api/v2")),
                                        QStringLiteral("agent@example.invalid"), QStringLiteral("token")}
                       : SZendeskConfig{};
    // The scenes leave out one part at a time: (false, true) lacks the desk and (true, false)
    // lacks the password, so each error sheet shows its own reason.
    config.archivePassword = password ? QStringLiteral("Gallery0pass") : QString();
    senders.push_back(std::make_unique<QLogSender>(
        folder.path() + QLatin1Char('/'), QStringLiteral("webcam.log"), std::make_shared<CReportWindows>(),
        std::make_shared<CFilledReport>(), config));
    senders.back()->ShowReportDialog();
    // The form is recognised by class name and handled as a plain QDialog, so its header is not
    // needed. Accepting it stands for pressing OK. The list of windows is a copy, so sheets opened
    // by accept() do not join the loop.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->inherits("ReportProblemDialog"))
            static_cast<QDialog*>(window)->accept();
    // The reason comes from the event loop, after the progress sheet.
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv)
{
    // Set before the application object, and so before any window or icon is created.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);

    // Add() pairs a picture's name with the function that opens its window; nothing is run here
    // until the call of Run() at the end.
    widgettest::Gallery gallery;
    gallery.Add(QStringLiteral("update_proposition"), [] {
        Update(QStringLiteral("A new version of Pyxa Webcam App available!"),
               QStringLiteral("Pyxa Webcam App 1.6.0 is now available - you have 1.5.68. Would you like to "
                              "download it now?"),
               QUpdateDialogButtons::UPDATE_PROPOSITION);
    });
    gallery.Add(QStringLiteral("update_forced"), [] {
        Update(QStringLiteral("A new version of Pyxa Webcam App available!"),
               QStringLiteral("A new update of Pyxa Webcam App is available. Please press OK to download and "
                              "install it."),
               QUpdateDialogButtons::OK_ONLY);
    });
    gallery.Add(QStringLiteral("update_up_to_date"), [] {
        Update(QStringLiteral("You\u2019re up-to-date!"),
               QStringLiteral("Pyxa Webcam App 1.5.68 is currently the latest version available."),
               QUpdateDialogButtons::OK_ONLY);
    });
    // The link shows how the window renders rich text inside a message.
    gallery.Add(QStringLiteral("update_yes_no_cancel"), [] {
        Update(QStringLiteral("Heading"),
               QStringLiteral("A message with <a href=\"https://example.com/notes\">a link</a>."),
               QUpdateDialogButtons::YES_NO_CANCEL);
    });
    gallery.Add(QStringLiteral("progress_downloading"), [] { Progress(); });
    // Starts from the downloading window and moves it on. The total is the same 8200000 as in
    // Progress(), now reached in full, so the bar stands at 100 percent.
    gallery.Add(QStringLiteral("progress_ready"), [] {
        QWaitingDialog* window = Progress();
        window->setProgress(8200000, 8200000);
        window->setMessage(QStringLiteral("Ready to Install"));
        window->setButtonText(QStringLiteral("Install"));
    });
    gallery.Add(QStringLiteral("message_cannot_start"), [] {
        auto* window =
            new QZRMessageWindow(nullptr, QStringLiteral("Pyxa Webcam App"), QStringLiteral("Cannot start"),
                                 QZRMessageWindowButtons::OK_ONLY, Qt::RichText, Qt::Dialog, QSize(-1, -1));
        window->setWindowTitle(QStringLiteral("Pyxa Webcam App"));
        window->open();
    });
    // The check box is added before the window opens, so it is part of the first layout shown. It
    // starts unchecked.
    gallery.Add(QStringLiteral("message_check_box"), [] {
        auto* window = new QZRMessageWindow(
            nullptr, QString(), QStringLiteral("The camera's firmware is out of date. Recover it now?"),
            QZRMessageWindowButtons::RECOVER_CANCEL, Qt::RichText, Qt::Dialog, QSize(-1, -1));
        window->SetCheckBox(QStringLiteral("Do not ask again"), false);
        window->open();
    });
    // Heading and message are both empty, which leaves the radio buttons as the content of the
    // window.
    gallery.Add(QStringLiteral("message_radio_buttons"), [] {
        auto* window = new QZRMessageWindow(nullptr, QString(), QString(), QZRMessageWindowButtons::OK_CANCEL,
                                            Qt::RichText, Qt::Dialog, QSize(-1, -1));
        window->ShowRadioButtons(true);
        window->open();
    });
    gallery.Add(QStringLiteral("password"), [] { (new QSetPasswordDialog())->show(); });
    gallery.Add(QStringLiteral("debug_settings"), [] { Debug("settings"); });
    // Same page as "debug_settings", with the "secret" box ticked after the window is shown, so
    // the two pictures show both states.
    gallery.Add(QStringLiteral("debug_settings_revealed"), [] {
        DebugDialog* window = Debug("settings");
        window->findChild<QCheckBox*>(QStringLiteral("secret"))->setChecked(true);
    });
    gallery.Add(QStringLiteral("debug_sync"), [] {
        DebugDialog* window = Debug("sync");
        // The columns are aligned with spaces, so they line up in a fixed-width font. The sample
        // figures agree with each other: 1198 answered and 6 lost make 1204 sent.
        window->SetSyncInfo(QStringLiteral("camera   Studio (Wireless)\n"
                                           "offset   +12.406 ms\n"
                                           "drift    -3.1 ppm\n"
                                           "rtt      4.212 ms (min 2.877 ms)\n"
                                           "probes   1204 sent, 1198 answered, 6 lost"));
    });
    gallery.Add(QStringLiteral("debug_log"), [] {
        DebugDialog* window = Debug("dbg_info");
        // The counter is padded to two digits to form the seconds: the third line reads
        // 10:42:03.125 with frame 1003, the last 10:42:24.125 with frame 1024.
        for (int i = 1; i <= 24; ++i)
            window->AddLogMessage(QStringLiteral("[10:42:%1.125] [QStreamSession]: frame %2 decoded")
                                      .arg(i, 2, 10, QLatin1Char('0'))
                                      .arg(1000 + i));
    });
    gallery.Add(QStringLiteral("report_no_support_desk"), [] { ReportFromBuildWithout(false, true); });
    gallery.Add(QStringLiteral("report_no_archive_password"), [] { ReportFromBuildWithout(true, false); });
    // The command line goes to the gallery, and its result becomes the exit code of the program.
    return gallery.Run(QCoreApplication::arguments());
}

/*
 * Carries a problem report through a chain of asynchronous steps. The form's accepted signal
 * starts ArchiveLogs, which packs the logs on a worker thread; onZipCreated uploads the archive,
 * and onFileUploaded creates the ticket with the token received. Without logs the chain goes
 * straight to the ticket. m_progress marks a report under way: ShowError leads to CloseMsgBox,
 * which closes only that sheet so the user can try again, while success leads to CloseWindow,
 * which also closes the form.
 */
#include "services/QLogSender.h"

#include "services/ReportWindows.h"
#include "services/ServicesBuildSettings.h"

#include <PyxaAppVersion.h>

#include "crash_reporter/common/QArchiveWorker.h"
#include "crash_reporter/common/WriteLog.h"

#include <QDialog>
#include <QThread>

namespace {

const QString c_archive_name = QStringLiteral("logs.zip");
const QString c_zip_error = QStringLiteral("ZIP compressing Error!");
const QString c_version = QStringLiteral(PYXA_APP_VERSION_VALUE);
const QString c_network_issue =
    QStringLiteral("Network Connection Issue.  Please connect to the internet and try again.");

constexpr int c_kind_information = 0;
constexpr int c_kind_alert = 2;
constexpr int c_kind_progress = 3;

void LogSlot(const char* slot, const QString& argument, logrec level = logrec_info)
{
    WriteLog(QStringLiteral("%1: %2").arg(QLatin1String(slot), argument), level);
}

} // namespace

QLogSender::QLogSender(const QString& logFolder, const QString& logFileName)
    : QLogSender(logFolder, logFileName, std::make_shared<CReportWindows>(),
                 std::make_shared<CReportSettings>())
{
}

QLogSender::QLogSender(const QString& logFolder, const QString& logFileName,
                       std::shared_ptr<IReportWindows> windows, std::shared_ptr<IReportSettings> settings,
                       const SLogSenderConfig& config)
    : m_logFolder(logFolder), m_logFileName(logFileName), m_windows(std::move(windows)),
      m_settings(std::move(settings)),
      m_archivePassword(config.archivePassword.isEmpty() ? QString::fromUtf8(c_zip_pass)
                                                         : config.archivePassword),
      m_logQuery(config.logQuery), m_zendesk(this, config.desk)
{
    // The stored values fill the form that CreateForm makes later; ArchiveLogs replaces them with
    // what the user enters.
    const SReportInfo stored = m_settings->GetReportInfo();
    m_name = stored.name;
    m_email = stored.email;
    m_description = stored.description;
    m_sendLogs = stored.sendLogs;
}

QLogSender::~QLogSender()
{
    // The form outlives the sender but no longer reaches it.
    if (m_form)
        m_form->disconnect(this);
}

QDialog* QLogSender::CreateForm()
{
    // m_form is a QPointer, so it becomes null by itself if the form is deleted elsewhere, and
    // ShowReportDialog can then open a new one.
    m_form = m_windows->CreateReportForm({m_name, m_email, m_description, m_sendLogs});
    connect(m_form, &QDialog::accepted, this, &QLogSender::ArchiveLogs);
    connect(m_form, &QDialog::rejected, this, &QLogSender::CloseWindow);
    return m_form;
}

void QLogSender::ShowReportDialog()
{
    if (m_form)
        return;
    CreateForm()->open();
}

void QLogSender::ExecReportDialog()
{
    // The form stays open while the report is sent; CloseWindow ends this after the outcome.
    CreateForm()->exec();
}

void QLogSender::ArchiveLogs()
{
    // The form stays open after it is accepted, so a second accept during a running report has to
    // be ignored here.
    if (!m_form || m_progress)
        return;
    m_progress = m_windows->Sheet(QStringLiteral("Report problem"), QStringLiteral("Sending report..."),
                                  c_kind_progress, m_form);

    // The values are stored before anything can fail, so they survive an unsuccessful report.
    const SReportInfo entered = m_windows->FormValues(m_form);
    m_name = entered.name;
    m_email = entered.email;
    m_description = entered.description;
    m_sendLogs = entered.sendLogs;
    m_settings->SetReportInfo(entered);

    // What the build lacks is said before anything is packed, in the sheet of the step that
    // needs it: nothing could be sent.
    const QString noDesk = m_zendesk.ConfigurationError();
    // The archive password matters only when logs are sent; a report without them passes even if
    // it is missing.
    const QString noPassword = m_sendLogs ? ArchiveConfigurationError(m_archivePassword) : QString();
    if (!noDesk.isEmpty() || !noPassword.isEmpty()) {
        // Queued, so the error sheet opens after this slot has returned. A missing desk
        // configuration takes precedence: it shows as an upload error with logs and as a ticket
        // error without them. The zip error appears only when the password alone is at fault. If
        // the sender is destroyed first, the call is dropped.
        QMetaObject::invokeMethod(
            this,
            [this, noDesk, noPassword] {
                if (noDesk.isEmpty()) {
                    LogSlot("onZipError", noPassword, logrec_error);
                    ShowError(c_zip_error + QLatin1Char('\n') + noPassword);
                } else if (m_sendLogs) {
                    onFileUploadError(noDesk);
                } else {
                    onTicketCreationError(noDesk);
                }
            },
            Qt::QueuedConnection);
        return;
    }

    // An empty token stands for a ticket without an attachment.
    if (!m_sendLogs) {
        ConnectTicket();
        m_zendesk.CreateTicket(m_name, m_description, m_email, QString(), c_version);
        return;
    }
    auto* thread = new QThread;
    auto* worker =
        new QLogsArchiveWorker(m_logFolder, QStringList(), c_archive_name, m_archivePassword, m_logQuery);
    // The move makes process run on the new thread; without it, packing would block the thread
    // that shows the windows. ZipError and ZipCreated come back queued to the sender's thread,
    // where their slots may touch the dialogs.
    worker->moveToThread(thread);
    connect(worker, &QArchiveWorker::ZipError, this, &QLogSender::onZipError, Qt::UniqueConnection);
    connect(worker, &QArchiveWorker::ZipCreated, this, &QLogSender::onZipCreated, Qt::UniqueConnection);
    connect(thread, &QThread::started, worker, &QLogsArchiveWorker::process, Qt::UniqueConnection);
    // Neither object has a parent, so these connections own the clean-up: the worker's finished
    // signal stops the thread and deletes the worker, and the thread deletes itself once it has
    // stopped. They do not involve the sender, which may be gone by then.
    connect(worker, &QArchiveWorker::finished, thread, &QThread::quit, Qt::UniqueConnection);
    connect(worker, &QArchiveWorker::finished, worker, &QObject::deleteLater, Qt::UniqueConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::UniqueConnection);
    thread->start(QThread::InheritPriority);
}

void QLogSender::onZipCreated(const QString& archiveName)
{
    LogSlot("onZipCreated", archiveName);
    // Connected before UploadFile, so that even an immediate outcome is heard; UniqueConnection
    // keeps a repeated report from being handled twice.
    connect(&m_zendesk, &QZendesk::ErrorUploadingFile, this, &QLogSender::onFileUploadError,
            Qt::UniqueConnection);
    connect(&m_zendesk, &QZendesk::FileUploaded, this, &QLogSender::onFileUploaded, Qt::UniqueConnection);
    m_zendesk.UploadFile(m_logFolder, archiveName, QString());
}

void QLogSender::onFileUploaded(const QString& token)
{
    // The token opens the attachment: that one arrived is logged, not its value.
    LogSlot("onFileUploaded",
            token.isEmpty() ? QStringLiteral("no token") : QStringLiteral("token received"));
    // The upload slots are cut before the ticket step, so each step listens only to its own
    // outcome. An empty token does not stop the report: the ticket is then created without one.
    DisconnectUpload();
    ConnectTicket();
    m_zendesk.CreateTicket(m_name, m_description, m_email, token, c_version);
}

void QLogSender::onTicketCreationSuccess()
{
    WriteLog(QStringLiteral("onTicketCreationSuccess"));
    DisconnectTicket();
    // The sheet goes over the progress sheet if that is still there, otherwise over the form.
    // Dismissing it ends the whole report through CloseWindow.
    QDialog* sheet = m_windows->Sheet(QStringLiteral("Info"), QStringLiteral("Sent successfully"),
                                      c_kind_information, m_progress ? m_progress.data() : m_form.data());
    connect(sheet, &QDialog::finished, this, &QLogSender::CloseWindow);
}

void QLogSender::onZipError(const QString& error)
{
    // The detail goes to the log only; the user sees the general text. No upload slots are
    // connected at this point, so there is nothing to disconnect.
    LogSlot("onZipError", error, logrec_error);
    ShowError(c_zip_error);
}

void QLogSender::onFileUploadError(const QString& error)
{
    LogSlot("onFileUploadError", error);
    // Disconnected before the sheet opens, so the next attempt starts with fresh connections. An
    // empty error text is shown as a network problem.
    DisconnectUpload();
    ShowError(QStringLiteral("File upload failed with error: ") +
              (error.isEmpty() ? c_network_issue : error));
}

void QLogSender::onTicketCreationError(const QString& error)
{
    LogSlot("onTicketCreationError", error, logrec_error);
    DisconnectTicket();
    ShowError(QStringLiteral("Ticket creation failed with error: ") +
              (error.isEmpty() ? c_network_issue : error));
}

void QLogSender::ShowError(const QString& text)
{
    QDialog* sheet = m_windows->Sheet(QStringLiteral("Error"), text, c_kind_alert,
                                      m_progress ? m_progress.data() : m_form.data());
    // CloseMsgBox rather than CloseWindow: the form and its entries remain for another attempt.
    connect(sheet, &QDialog::finished, this, &QLogSender::CloseMsgBox);
}

void QLogSender::ConnectTicket()
{
    connect(&m_zendesk, &QZendesk::ErrorCreatingTicket, this, &QLogSender::onTicketCreationError,
            Qt::UniqueConnection);
    connect(&m_zendesk, &QZendesk::TicketCreated, this, &QLogSender::onTicketCreationSuccess,
            Qt::UniqueConnection);
}

void QLogSender::DisconnectTicket()
{
    disconnect(&m_zendesk, &QZendesk::ErrorCreatingTicket, this, &QLogSender::onTicketCreationError);
    disconnect(&m_zendesk, &QZendesk::TicketCreated, this, &QLogSender::onTicketCreationSuccess);
}

void QLogSender::DisconnectUpload()
{
    disconnect(&m_zendesk, &QZendesk::ErrorUploadingFile, this, &QLogSender::onFileUploadError);
    disconnect(&m_zendesk, &QZendesk::FileUploaded, this, &QLogSender::onFileUploaded);
}

void QLogSender::CloseMsgBox()
{
    if (m_progress) {
        QDialog* progress = m_progress;
        // Cleared before accept, which emits finished and could lead back here. A null m_progress
        // also lets ArchiveLogs run again.
        m_progress = nullptr;
        progress->accept();
    }
}

void QLogSender::CloseWindow()
{
    // The progress sheet lies over the form, so it is closed first.
    CloseMsgBox();
    if (!m_form)
        return;
    QDialog* form = m_form;
    m_form = nullptr;
    // Closing a visible form rejects it, which enters here again and finds nothing left to do.
    form->close();
    form->disconnect(this);
    // Deferred because this slot may be running inside the form's own rejected signal.
    form->deleteLater();
}

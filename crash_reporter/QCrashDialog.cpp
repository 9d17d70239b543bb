/*
 * Takes a filled-in form through a send, each slot starting the next step: on_buttonBox_accepted
 * checks the fields and collects the files, a worker thread packs them, and the answers of
 * m_zendesk lead from upload to ticket. A failed step ends in Failed, a finished send in
 * onTicketCreationSuccess; both show a message whose closing ends the modal run. m_created and
 * m_packed record what the send made and packed, for the removal afterwards, and m_outcome tells
 * the dialog's caller what became of the reports. The pending folder has to be set before a send
 * starts.
 */
#include "crash_reporter/QCrashDialog.h"

#include "crash_reporter/common/QArchiveWorker.h"
#include "crash_reporter/common/ReportFiles.h"
#include "crash_reporter/common/WriteLog.h"
#include "dialogs/MessageDialog.h"

#include "ui_QCrashDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpressionValidator>
#include <QThread>

// The form's pictures, which live in this library.
static void InitCrashDialogResources()
{
    // The macro declares a function in the scope around it, so this helper stays outside the
    // unnamed namespace below, where that name would not link.
    Q_INIT_RESOURCE(crash_reporter);
}

namespace {

const QString c_archive_name = QStringLiteral("dumps.zip");
const QString c_annotation_version = QStringLiteral("--annotation=version=");
// Shown when an upload or ticket error arrives without a text of its own.
const QString c_network_issue =
    QStringLiteral("Network Connection Issue.  Please connect to the internet and try again.");

// Any top-level domain of two letters or more, as the problem report's form accepts:
// "name@example.museum" is an address too.
const char* const c_email_pattern = "\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b";

// The regular files of the folder with such a name; anything else of that name is left alone,
// and named in the log.
QStringList FilesMatching(const QString& folder, const QString& suffix)
{
    QStringList files;
    for (const QString& name : ListReportFiles(folder, suffix)) {
        const QString notRegular = NotARegularFile(folder + QLatin1Char('/') + name);
        if (notRegular.isEmpty())
            files << name;
        else
            WriteLog(QStringLiteral("[QCrashDialog::%1]: %2 left out: %3")
                         .arg(QStringLiteral("CollectFiles"), ReadableFileName(name), notRegular),
                     logrec_warning);
    }
    return files;
}

} // namespace

QCrashDialog::QCrashDialog(QWidget* parent, const SCrashDialogConfig& config)
    : QFocusDialog(parent), m_ui(std::make_unique<Ui_QCrashDialog>()), m_zendesk(this, config.desk),
      m_archivePassword(config.archivePassword.isEmpty() ? QString::fromUtf8(c_zip_pass)
                                                         : config.archivePassword),
      m_logQuery(config.logQuery)
{
    InitCrashDialogResources();
    // Also connects the on_buttonBox_ slots by their names: renaming one, or the form's button
    // box, cuts the button off without a compile error.
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    m_ui->userEmail->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString::fromLatin1(c_email_pattern), QRegularExpression::CaseInsensitiveOption),
        this));
}

// Defined here because unique_ptr needs the complete Ui_QCrashDialog to delete it, and the header
// only declares that class.
QCrashDialog::~QCrashDialog() = default;

void QCrashDialog::setCrashDumpPath(const QString& path)
{
    // The trailing slash has to be there: the archive's path is made by appending the bare file
    // name to this one.
    m_dumpPath = path;
}

void QCrashDialog::SetArgs(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr)
            continue;
        const QString arg = QString::fromLatin1(argv[i]);
        if (!arg.contains(c_annotation_version))
            continue;
        // "--annotation=version=1.2.3" gives "1.2.3". An empty value leaves the version found
        // before it, or the default "0.0.0".
        const QString value = arg.mid(arg.lastIndexOf(QLatin1Char('=')) + 1);
        if (!value.isEmpty())
            m_version = value;
    }
}

QString QCrashDialog::ValidationError() const
{
    const QString email = m_ui->userEmail->text();
    if (email.isEmpty())
        return tr("Email cannot be empty");
    // validate() takes its text and cursor position by reference and may change them, so it gets
    // copies and the field stays as typed.
    QString checked = email;
    int position = 0;
    if (m_ui->userEmail->validator()->validate(checked, position) != QValidator::Acceptable)
        return tr("Email format is incorrect.");
    if (m_ui->description->toPlainText().isEmpty())
        return tr("Description cannot be empty.");
    if (m_ui->userName->text().isEmpty())
        return tr("Name cannot be empty.");
    return QString();
}

void QCrashDialog::on_buttonBox_accepted()
{
    const QString invalid = ValidationError();
    if (!invalid.isEmpty()) {
        MessageDialog::Sheet(tr("Error"), invalid, MessageDialog::EAlert, this);
        return;
    }
    // While it is up, the dialog takes no input: no second send can start.
    m_progress =
        MessageDialog::Sheet(tr("Report problem"), tr("Sending report..."), MessageDialog::EWait, this);
    // Set before any work, so that a dialog ended in mid-send does not count as Dismissed, for
    // which RunCrashReporter would delete the reports.
    m_outcome = EOutcome::Sending;
    m_packed.clear();
    m_created.clear();

    // What the build lacks is said before anything is collected or packed, in the message of the
    // step that needs it: nothing could be sent.
    const QString noDesk = m_zendesk.ConfigurationError();
    const QString noPassword = ArchiveConfigurationError(m_archivePassword);
    if (!noDesk.isEmpty() || !noPassword.isEmpty()) {
        WriteLog(QStringLiteral("[QCrashDialog::%1]: %2")
                     .arg(QStringLiteral("on_buttonBox_accepted"), noDesk.isEmpty() ? noPassword : noDesk),
                 logrec_error);
        // Queued, so that this slot returns first and the failure arrives from the event loop, as
        // those of a running send do. m_created is still empty, so Failed removes no file. When
        // both settings are missing, the desk's error is the one shown.
        QMetaObject::invokeMethod(
            this,
            [this, noDesk, noPassword] {
                noDesk.isEmpty() ? onZipError(noPassword) : onFileUploadError(noDesk);
            },
            Qt::QueuedConnection);
        return;
    }

    if (!QFileInfo(m_dumpPath).isDir()) {
        // Nothing to collect or send; the archive's error ends the send, so that the waiting
        // message, which the user cannot close, does not stay up.
        QMetaObject::invokeMethod(
            this, [this] { onZipError(QStringLiteral("Couldn't open %1").arg(m_dumpPath + c_archive_name)); },
            Qt::QueuedConnection);
        return;
    }
    StartArchive(CollectFiles());
}

QStringList QCrashDialog::CollectFiles()
{
    const QString driverLog = QString::fromLatin1(c_driver_log);
    // Waits for the query to end, and has to come before the listing at the end, which picks the
    // extract up by its suffix. The exit code is not needed: whatever was written is packed.
    RunLogQuery(m_logQuery, m_dumpPath + QLatin1Char('/') + driverLog);
    m_created << driverLog;

    // The application keeps its logs in the database folder, above the pending one.
    const QString dataFolder = QFileInfo(QDir::cleanPath(m_dumpPath)).absolutePath();
    // cleanPath drops the trailing slash first: "/data/pending/" becomes "/data/pending", whose
    // parent is "/data". With the slash kept, the result would be the pending folder itself.
    for (const QString& name : FilesMatching(dataFolder, QStringLiteral(".log"))) {
        const QString target = m_dumpPath + QLatin1Char('/') + name;
        // An older copy goes first, so that when the read below fails, the final listing does not
        // pack it as a current log.
        RemoveReportFile(target);
        SReportFile log;
        QString reason;
        if (!ReadReportFile(dataFolder + QLatin1Char('/') + name, c_maxReportFileBytes, log, reason) ||
            !WriteReportFile(target, log.data, reason)) {
            WriteLog(QStringLiteral("[QCrashDialog::%1]: %2 not copied: %3")
                         .arg(QStringLiteral("CollectFiles"), ReadableFileName(name), reason),
                     logrec_warning);
            continue;
        }
        m_created << name;
    }
    // Listed afresh from the pending folder, so the copies and the extract made above are
    // included. The names carry no folder; the worker and RemoveSentFiles each put it in front
    // again.
    return FilesMatching(m_dumpPath, QStringLiteral(".dmp")) +
           FilesMatching(m_dumpPath, QStringLiteral(".log"));
}

void QCrashDialog::StartArchive(const QStringList& files)
{
    m_packed = files;
    // Noted before the archive exists, so that a failure at any later step removes it too.
    m_created << c_archive_name;
    auto* thread = new QThread();
    auto* worker = new QArchiveWorker(m_dumpPath, files, c_archive_name, m_archivePassword);
    // Works only for an object without a parent. As the worker now lives in the new thread,
    // process() runs there, while its results are queued back to the dialog's thread, where the
    // slots may touch widgets.
    worker->moveToThread(thread);
    connect(worker, &QArchiveWorker::ZipError, this, &QCrashDialog::onZipError);
    connect(worker, &QArchiveWorker::ZipCreated, this, &QCrashDialog::onZipCreated);
    connect(thread, &QThread::started, worker, &QArchiveWorker::process);
    connect(worker, &QArchiveWorker::finished, thread, &QThread::quit);
    connect(worker, &QArchiveWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void QCrashDialog::onZipCreated(const QString& archiveName)
{
    // Connected before the request, so that no answer is missed, and for this step only: a
    // connection left over would run the slot twice at a next upload.
    connect(&m_zendesk, &QZendesk::ErrorUploadingFile, this, &QCrashDialog::onFileUploadError);
    connect(&m_zendesk, &QZendesk::FileUploaded, this, &QCrashDialog::onFileUploaded);
    m_zendesk.UploadFile(m_dumpPath, archiveName, QString());
}

void QCrashDialog::onFileUploaded(const QString& token)
{
    const QString name = QStringLiteral("Crash report from ") + m_ui->userName->text();
    DisconnectUpload();
    connect(&m_zendesk, &QZendesk::ErrorCreatingTicket, this, &QCrashDialog::onTicketCreationError);
    connect(&m_zendesk, &QZendesk::TicketCreated, this, &QCrashDialog::onTicketCreationSuccess);
    // The reports leave the pending folder only once the ticket refers to them.
    m_zendesk.CreateTicket(name, m_ui->description->toPlainText(), m_ui->userEmail->text(), token, m_version);
}

void QCrashDialog::onTicketCreationSuccess()
{
    DisconnectTicket();
    RemoveSentFiles(true);
    m_outcome = EOutcome::Sent;
    m_ui->description->append(QStringLiteral("Finished working"));
    ShowFinalMessage(tr("Info"), tr("Successfully send all reports!"), MessageDialog::EInfo);
}

void QCrashDialog::onZipError(const QString& error)
{
    Failed(tr("Zip creation failed with error: ") + error);
}

void QCrashDialog::onFileUploadError(const QString& error)
{
    // Also reached from the settings check, before any upload was connected; disconnecting nothing
    // does no harm.
    DisconnectUpload();
    Failed(error.isEmpty() ? c_network_issue : tr("File upload failed with error: ") + error);
}

void QCrashDialog::onTicketCreationError(const QString& error)
{
    DisconnectTicket();
    Failed(error.isEmpty() ? c_network_issue : tr("Ticket creation failed with error: ") + error);
}

void QCrashDialog::Failed(const QString& text)
{
    // The reports stay for the next run; what the send collected around them goes.
    RemoveSentFiles(false);
    m_outcome = EOutcome::Failed;
    ShowFinalMessage(tr("Error"), text, MessageDialog::EAlert);
}

void QCrashDialog::ShowFinalMessage(const QString& title, const QString& text, int kind)
{
    // `kind` is an int because the header only forward-declares MessageDialog and so cannot name
    // its nested EType.
    MessageDialog* message = MessageDialog::Sheet(title, text, static_cast<MessageDialog::EType>(kind), this);
    connect(message, &MessageDialog::finished, this, &QCrashDialog::on_buttonBox_rejected);
}

void QCrashDialog::RemoveSentFiles(bool reports)
{
    // With "a.dmp" and "app.log" packed, m_created holds "webcam_driver.log", "app.log" and
    // "dumps.zip". Without `reports` those three go and "a.dmp" stays; with it "a.dmp" goes as
    // well, and "app.log" is merely named twice.
    QStringList names = m_created;
    if (reports)
        names += m_packed;
    for (const QString& name : names)
        RemoveReportFile(m_dumpPath + QLatin1Char('/') + name);
}

void QCrashDialog::on_buttonBox_rejected()
{
    // Reached by Cancel and by the closing of a final message. The waiting message is still up in
    // the second case and has to be closed by code; the QPointer is null if it has already been
    // deleted.
    if (m_progress) {
        m_progress->accept();
        m_progress = nullptr;
    }
    // The program's event loop is this dialog's modal run.
    done(QDialog::Rejected);
}

void QCrashDialog::DisconnectUpload()
{
    disconnect(&m_zendesk, &QZendesk::ErrorUploadingFile, this, &QCrashDialog::onFileUploadError);
    disconnect(&m_zendesk, &QZendesk::FileUploaded, this, &QCrashDialog::onFileUploaded);
}

void QCrashDialog::DisconnectTicket()
{
    disconnect(&m_zendesk, &QZendesk::ErrorCreatingTicket, this, &QCrashDialog::onTicketCreationError);
    disconnect(&m_zendesk, &QZendesk::TicketCreated, this, &QCrashDialog::onTicketCreationSuccess);
}

#pragma once

// The crash reporter's window: asks for a name, an e-mail address and a description, then packs
// the crash reports of the pending folder with the application's logs and an extract of the
// system log into "dumps.zip", uploads it to the support desk and opens a ticket that refers to
// it. Cancel, or closing the message that ends a send, ends the dialog's modal run.

#include "crash_reporter/common/LogQuery.h"
#include "crash_reporter/common/QZendesk.h"
#include "dialogs/QFocusDialog.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class MessageDialog;
class Ui_QCrashDialog;

// Where a send goes and what it runs; the build's settings unless a test sets others.
struct SCrashDialogConfig
{
    SZendeskConfig desk = SZendeskConfig::FromBuild(QStringLiteral("Pyxa Crash Reporter"));
    QString archivePassword; // the build's archive password when empty
    SLogQuery logQuery = SLogQuery::System();
};

class QCrashDialog : public QFocusDialog
{
    Q_OBJECT

public:
    // What became of the reports, for the run that deletes the sent or dismissed ones.
    enum class EOutcome
    {
        Dismissed, // cancelled, closed or never sent: the user does not want them sent
        Sending,   // a send was under way when the dialog ended
        Sent,      // the ticket refers to them; they are gone from the pending folder
        Failed,    // a send failed; they stay in the pending folder for the next run
    };

    explicit QCrashDialog(QWidget* parent = nullptr, const SCrashDialogConfig& config = SCrashDialogConfig());
    ~QCrashDialog() override;

    // The database's pending folder, used as it is (it ends with "/pending/").
    void setCrashDumpPath(const QString& path);
    // Takes the version from the last "--annotation=version=" argument.
    void SetArgs(int argc, char** argv);

    QString Version() const { return m_version; }
    EOutcome Outcome() const { return m_outcome; }

public slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void onZipError(const QString& error);
    void onZipCreated(const QString& archiveName);
    void onFileUploadError(const QString& error);
    void onFileUploaded(const QString& token);
    void onTicketCreationError(const QString& error);
    void onTicketCreationSuccess();

private:
    // The first field that is not right, as the message to show; empty when all are.
    QString ValidationError() const;
    // Copies the application's logs and writes the system-log extract into the pending folder;
    // returns the names of the files to pack.
    QStringList CollectFiles();
    void StartArchive(const QStringList& files);
    // Shows the message that ends the send; closing it ends the program's event loops.
    void ShowFinalMessage(const QString& title, const QString& text, int kind);
    void Failed(const QString& text);
    // Removes what the send put into the pending folder, and with `reports` the packed reports.
    void RemoveSentFiles(bool reports);
    void DisconnectUpload();
    void DisconnectTicket();

    std::unique_ptr<Ui_QCrashDialog> m_ui;
    QString m_dumpPath;
    QZendesk m_zendesk;
    QString m_version = QStringLiteral("0.0.0");
    QPointer<MessageDialog> m_progress;

    const QString m_archivePassword;
    const SLogQuery m_logQuery;
    EOutcome m_outcome = EOutcome::Dismissed;
    QStringList m_packed;  // the files in the archive
    QStringList m_created; // the files the send made: copied logs, extract, archive
};

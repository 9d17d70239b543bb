#pragma once

// The problem report of the application: shows the report form, remembers what was entered,
// optionally packs the application log and the system-log extract into "logs.zip", uploads it
// and creates a ticket with the support-desk client, showing progress and outcome as message
// sheets over the form. Every failure returns to the still-open, still-filled form.

#include "crash_reporter/common/LogQuery.h"
#include "crash_reporter/common/QZendesk.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QDialog;
class QWidget;

struct SReportInfo
{
    QString name;
    QString email;
    QString description;
    bool sendLogs = true;
};

// The windows the report shows: the report form and styled message sheets.
class IReportWindows
{
public:
    virtual ~IReportWindows() = default;

    // The report form, filled with `info`, without a parent and not yet open. When sent with
    // valid fields it emits accepted() and stays open; cancelling or closing it emits rejected().
    virtual QDialog* CreateReportForm(const SReportInfo& info) = 0;
    // What the form holds now.
    virtual SReportInfo FormValues(QDialog* form) const = 0;
    // Opens a message of `kind` (0 information with Ok, 2 alert with Ok, 3 information without
    // buttons, which only accept() closes) over `parent` without waiting. It emits
    // QDialog::finished when it closes, whatever closed it, and then deletes itself.
    virtual QDialog* Sheet(const QString& title, const QString& text, int kind, QWidget* parent) = 0;
};

// Where the entered values are kept across runs.
class IReportSettings
{
public:
    virtual ~IReportSettings() = default;
    // Empty texts and sending logs when nothing was stored.
    virtual SReportInfo GetReportInfo() const = 0;
    virtual void SetReportInfo(const SReportInfo& info) = 0;
};

struct SLogSenderConfig
{
    SZendeskConfig desk = SZendeskConfig::FromBuild();
    QString archivePassword; // the build's archive password when empty
    SLogQuery logQuery = SLogQuery::System();
};

class QLogSender : public QObject
{
    Q_OBJECT

public:
    // `logFolder` ends with "/": it holds "webcam.log" and receives the extract and the archive.
    // The styled form and sheets, the application's settings and the build's services.
    QLogSender(const QString& logFolder, const QString& logFileName);
    QLogSender(const QString& logFolder, const QString& logFileName, std::shared_ptr<IReportWindows> windows,
               std::shared_ptr<IReportSettings> settings,
               const SLogSenderConfig& config = SLogSenderConfig());
    ~QLogSender() override;

    // Opens the form without waiting; does nothing while it is open.
    void ShowReportDialog();
    // Opens the form and returns when it closes: after a completed send or a cancel.
    void ExecReportDialog();

private slots:
    void CloseWindow();
    void CloseMsgBox();
    void ArchiveLogs();
    void onZipCreated(const QString& archiveName);
    void onZipError(const QString& error);
    void onFileUploaded(const QString& token);
    void onFileUploadError(const QString& error);
    void onTicketCreationError(const QString& error);
    void onTicketCreationSuccess();

private:
    QDialog* CreateForm();
    void ConnectTicket();
    void DisconnectTicket();
    void DisconnectUpload();
    void ShowError(const QString& text);

    const QString m_logFolder;
    const QString m_logFileName; // kept; the archive worker names the log itself
    QString m_name;
    QString m_email;
    QString m_description;
    bool m_sendLogs = true;
    const std::shared_ptr<IReportWindows> m_windows;
    const std::shared_ptr<IReportSettings> m_settings;
    const QString m_archivePassword;
    const SLogQuery m_logQuery;
    QZendesk m_zendesk;
    QPointer<QDialog> m_form;
    QPointer<QDialog> m_progress;
};

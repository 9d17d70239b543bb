#pragma once

// Packs files of one folder into a password-protected ZIP archive on a thread of its own, and the
// variant that first adds the application's log file and an extract of the system log.
//
// The worker is moved to a new thread whose started() runs process(); finished() is its last
// act, to be connected to the thread's quit() and the worker's deleteLater().

#include "crash_reporter/common/LogQuery.h"

#include <QObject>
#include <QString>
#include <QStringList>

extern const char* const c_webcam_log; // "webcam.log"
extern const char* const c_driver_log; // "webcam_driver.log"
// The password of both programs' archives, a setting of the build; never shown or logged.
extern const char* const c_zip_pass;

// Why no archive can be made with `password` ("The archive password is not configured in this
// build"); empty when one can.
QString ArchiveConfigurationError(const QString& password);

// Writes the archive at `archivePath`: one entry per name of `files`, in order, named by the
// file's name alone, deflated at level 9 and encrypted with `password` (which must not be empty),
// dated by the file's modification time. Only regular files are packed: a link, a pipe, a device,
// a file too large to pack or one that cannot be read is left out and named in the log. Names
// may hold bytes that are not UTF-8 (ReportFiles.h); their entries have the readable form.
// Returns an empty text on success, else why the archive could not be written (and it is gone).
QString CreateZipArchive(const QString& archivePath, const QStringList& files, const QString& folder,
                         const QString& password);

class QArchiveWorker : public QObject
{
    Q_OBJECT

public:
    // `folder` ends with a separator; it holds the inputs and receives the archive.
    QArchiveWorker(const QString& folder, const QStringList& fileNames, const QString& archiveName,
                   const QString& password);

signals:
    void finished();
    void ZipError(const QString& error);
    void ZipCreated(const QString& filename);

public slots:
    void process();

protected:
    const QString m_folder;
    QStringList m_fileNames;
    const QString m_archiveName;
    const QString m_password;
};

class QLogsArchiveWorker : public QArchiveWorker
{
    Q_OBJECT

public:
    QLogsArchiveWorker(const QString& folder, const QStringList& fileNames, const QString& archiveName,
                       const QString& password, const SLogQuery& query = SLogQuery::System());

public slots:
    // Adds "webcam.log" and, when the query succeeds, "webcam_driver.log" after the caller's files.
    // Not virtual: connect through this class.
    void process();

private:
    const SLogQuery m_query;
};

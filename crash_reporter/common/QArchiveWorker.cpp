/*
 * Packs files into a password-protected zip, meant to run in a thread of its own. process() calls
 * CreateZipArchive, which reads each file whole and has AddEntry deflate, encrypt and store it;
 * the result goes out as ZipError or ZipCreated, then finished. QLogsArchiveWorker first adds the
 * log names and a fresh system-log extract to the list. An input that cannot be read is left out,
 * while a failed write ends the archive.
 */
#include "crash_reporter/common/QArchiveWorker.h"

#include "crash_reporter/common/QtZlibFileFunc.h"
#include "crash_reporter/common/ReportBuildSettings.h"
#include "crash_reporter/common/ReportFiles.h"
#include "crash_reporter/common/WriteLog.h"
#include "crash_reporter/common/ZipCrypto.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <minizip/zip.h>
#include <zlib.h>

const char* const c_webcam_log = "webcam.log";
// QCrashDialog writes its extract under this name too.
const char* const c_driver_log = "webcam_driver.log";
const char* const c_zip_pass = PYXA_ARCHIVE_PASSWORD_VALUE;

namespace {

// Bits 0 and 11 of a zip entry's general-purpose flags. The caller has to set them, since minizip
// does not do the encryption itself.
constexpr uLong c_flagEncrypted = 0x0001;
constexpr uLong c_flagUtf8Name = 0x0800;

bool NeedsZip64(qint64 size)
{
    // The zip format keeps 0xFFFFFFFF in a 32-bit size field as the mark for "see the zip64
    // record", so 4294967294 is the largest size that fits without one.
    return size > qint64(0xFFFFFFFE);
}

// A raw deflate stream (no zlib header) at level 9, as minizip itself would write.
bool Deflate(const QByteArray& data, QByteArray& out)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The upper bound for this input, so that the single deflate call below can finish the stream;
    // the buffer is cut to the real length afterwards.
    out.resize(static_cast<int>(deflateBound(&stream, static_cast<uLong>(data.size()))));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(static_cast<int>(stream.total_out));
    deflateEnd(&stream);
    // Anything but the end of the stream means the output is incomplete. Empty input also reaches
    // the end, with a few bytes of output.
    return rc == Z_STREAM_END;
}

bool IsAscii(const QByteArray& bytes)
{
    for (const char c : bytes) {
        // The cast matters where char is signed: the byte 0xC3, the first of "é" in UTF-8, would
        // be -61 there and pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Deflates and encrypts here and hands minizip the finished entry in raw mode.
bool AddEntry(zipFile zip, const QString& entryName, const QDateTime& modifiedAt, const QByteArray& data,
              const QByteArray& password)
{
    // Taken over the plain data, before deflating, as the zip format asks; the encryption and the
    // closing of the entry both use it.
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size()));
    QByteArray deflated;
    if (!Deflate(data, deflated))
        return false;
    const QByteArray sealed = CZipCrypto::EncryptEntry(password, static_cast<std::uint32_t>(crc), deflated);

    zip_fileinfo fileInfo{};
    // Zip times carry no time zone, so local time is stored. Months count from 0 here, so March, 3
    // in Qt, is passed as 2, while the year is passed in full.
    const QDateTime modified = modifiedAt.toLocalTime();
    fileInfo.tmz_date.tm_sec = static_cast<uInt>(modified.time().second());
    fileInfo.tmz_date.tm_min = static_cast<uInt>(modified.time().minute());
    fileInfo.tmz_date.tm_hour = static_cast<uInt>(modified.time().hour());
    fileInfo.tmz_date.tm_mday = static_cast<uInt>(modified.date().day());
    fileInfo.tmz_date.tm_mon = static_cast<uInt>(modified.date().month() - 1);
    fileInfo.tmz_date.tm_year = static_cast<uInt>(modified.date().year());

    const QByteArray name = entryName.toUtf8();
    const uLong flags = c_flagEncrypted | (IsAscii(name) ? 0 : c_flagUtf8Name);
    // The 1 after the level selects raw mode: minizip stores the bytes as they come. The password
    // stays null, as the data is already encrypted and would otherwise be encrypted twice.
    if (zipOpenNewFileInZip4_64(zip, name.constData(), &fileInfo, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                9, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags,
                                NeedsZip64(data.size()) ? 1 : 0) != ZIP_OK) {
        qDebug() << "zipOpenNewFileInZip4_64 Failed";
        return false;
    }
    bool ok = zipWriteInFileInZip(zip, sealed.constData(), static_cast<unsigned>(sealed.size())) == ZIP_OK;
    if (!ok)
        qDebug() << "zipWriteInFileInZip Failed";
    // Closed even after a failed write, so that no entry is left open. In raw mode minizip sees
    // only the sealed bytes, so the plain size and checksum have to be given here.
    if (zipCloseFileInZipRaw64(zip, static_cast<ZPOS64_T>(data.size()), crc) != ZIP_OK) {
        qDebug() << "zipCloseFileInZipRaw64 Failed";
        ok = false;
    }
    return ok;
}

} // namespace

QString ArchiveConfigurationError(const QString& password)
{
    // Shared by CreateZipArchive and the dialog, which asks before it collects anything.
    return password.isEmpty() ? QStringLiteral("The archive password is not configured in this build")
                              : QString();
}

QString CreateZipArchive(const QString& archivePath, const QStringList& files, const QString& folder,
                         const QString& password)
{
    // Readers cannot tell an entry without a password from one with an empty password.
    const QString refusal = ArchiveConfigurationError(password);
    if (!refusal.isEmpty())
        return refusal;

    zlib_filefunc64_def funcs;
    QtZlibSetupFileFunc(funcs);
    // minizip hands the first argument untouched to the open function in `funcs`, so it is the
    // address of a QString and not a character path; the two have to be used together.
    zipFile zip = zipOpen2_64(&archivePath, APPEND_STATUS_CREATE, nullptr, &funcs);
    if (!zip)
        return QStringLiteral("Couldn't open %1").arg(archivePath);

    const QByteArray key = password.toLocal8Bit();
    const QDir dir(folder);
    bool written = true;
    for (const QString& name : files) {
        // Names may hold bytes that are not UTF-8 (ReportFiles.h): joined as text, not cleaned.
        const QString path = QDir::isAbsolutePath(name) ? name : dir.absolutePath() + QLatin1Char('/') + name;
        const QString readable = ReadableFileName(name);
        SReportFile input;
        QString reason;
        if (!ReadReportFile(path, c_maxReportFileBytes, input, reason)) {
            WriteLog(QStringLiteral("[QArchiveWorker::%1]: %2 left out: %3")
                         .arg(QStringLiteral("CreateZipArchive"), readable, reason),
                     logrec_warning);
            // One unreadable file does not cost the others: the archive still counts as written,
            // even if no entry went in.
            continue;
        }
        qDebug() << readable << input.data.size();
        // Entries carry no folder: "/a/b/x.log" becomes "x.log". Without a slash lastIndexOf gives
        // -1, so mid(0) keeps the whole name.
        if (!AddEntry(zip, ReadableFileName(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1)), input.modified,
                      input.data, key)) {
            written = false;
            break;
        }
    }
    // Called after a failed entry too, as it releases the handle and closes the file before the
    // removal below. It also writes the central directory, so its own failure spoils the archive.
    if (zipClose(zip, nullptr) != ZIP_OK)
        written = false;
    if (!written) {
        // A broken archive is not left for a reader; a device or other special file stays.
        if (QFileInfo(archivePath).isFile())
            QFile::remove(archivePath);
        return QStringLiteral("Couldn't write %1").arg(archivePath);
    }
    return QString();
}

QArchiveWorker::QArchiveWorker(const QString& folder, const QStringList& fileNames,
                               const QString& archiveName, const QString& password)
    : m_folder(folder), m_fileNames(fileNames), m_archiveName(archiveName), m_password(password)
{
}

void QArchiveWorker::process()
{
    // Folder and name are joined without a separator, so the folder has to end with "/".
    const QString error = CreateZipArchive(m_folder + m_archiveName, m_fileNames, m_folder, m_password);
    if (!error.isEmpty())
        emit ZipError(error);
    else
        emit ZipCreated(m_archiveName);
    // Sent after the result in both cases: StartArchive ties the thread's end and the worker's
    // deletion to it.
    emit finished();
}

QLogsArchiveWorker::QLogsArchiveWorker(const QString& folder, const QStringList& fileNames,
                                       const QString& archiveName, const QString& password,
                                       const SLogQuery& query)
    : QArchiveWorker(folder, fileNames, archiveName, password), m_query(query)
{
}

void QLogsArchiveWorker::process()
{
    // Added without a check, since CreateZipArchive leaves out a file it cannot read.
    m_fileNames.append(QString::fromLatin1(c_webcam_log));
    const int exitCode = RunLogQuery(m_query, m_folder + QString::fromLatin1(c_driver_log));
    // RunLogQuery also reports 0 for a query that timed out or did not start, so a partial extract
    // is packed; another exit code leaves it out.
    if (exitCode == 0)
        m_fileNames.append(QString::fromLatin1(c_driver_log));
    else
        qDebug() << "process"
                 << " log command  exited with code  " << exitCode;
    // Comes last, because it packs m_fileNames as it stands at this point.
    QArchiveWorker::process();
}

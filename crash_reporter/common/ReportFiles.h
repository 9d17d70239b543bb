#pragma once

// The files of a report's folders as the archive and the crash dialog take them. Anything may be
// found there: names that are not UTF-8, pipes, links to devices, files of any size. Names are
// kept as the folder holds them, and only regular files are read, never more than a bound, so
// that nothing found there blocks a report or fills memory.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// The largest file a report reads (each is packed from memory). A report's files are far
// smaller: the application's log rotates at 6 MiB, and crash dumps stay below that.
constexpr qint64 c_maxReportFileBytes = qint64(64) << 20;

// A file name as the folder holds it: its UTF-8 as text, and each byte that is not UTF-8 as the
// code unit U+DC00 + byte (a lone surrogate, which no UTF-8 text gives), so that the name still
// leads to the file.
QString FileNameFromBytes(const QByteArray& bytes);
// The bytes of a name (or a path) made by FileNameFromBytes.
QByteArray FileNameBytes(const QString& name);
// A name for people and for archive entries: each byte that is not UTF-8 shown as "%XX".
QString ReadableFileName(const QString& name);

// The entries of `folder` that are not hidden and not folders, whose names end with `suffix`,
// in the folder's own order.
QStringList ListReportFiles(const QString& folder, const QString& suffix);

// Why the entry at `path` is no regular file (a link, a pipe, a device...); empty when it is one.
QString NotARegularFile(const QString& path);

struct SReportFile
{
    QByteArray data;
    QDateTime modified; // local time
};

// Reads the regular file at `path` whole, when it holds at most `maxBytes`. A symbolic link, a
// pipe, a device or a larger file is not read: false, with the reason.
bool ReadReportFile(const QString& path, qint64 maxBytes, SReportFile& file, QString& reason);
// Writes `data` as a new file at `path`, replacing what is there (a link is replaced, not
// followed). False, with the reason, when it could not.
bool WriteReportFile(const QString& path, const QByteArray& data, QString& reason);
// Removes the file at `path` (a link itself, not what it names).
bool RemoveReportFile(const QString& path);

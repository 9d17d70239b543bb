/*
 * Lets minizip work on archives through QFile. The open function allocates a QFile, which the
 * other functions receive as their stream pointer until close deletes it. QtZlibSetupFileFunc
 * enters them all in the table that minizip calls through.
 */
#include "crash_reporter/common/QtZlibFileFunc.h"

#include <QFile>
#include <QString>

voidpf qt_zlib_open64_file_func(voidpf, const void* filename, int mode)
{
    if (!filename)
        return nullptr;
    QIODevice::OpenMode openMode;
    // Only the two access bits are compared: read with create and write is not plain reading and
    // goes on to the next test.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        openMode = QIODevice::ReadOnly;
    else if (mode & (ZLIB_FILEFUNC_MODE_EXISTING | ZLIB_FILEFUNC_MODE_CREATE))
        openMode = QIODevice::WriteOnly; // truncates
    else
        return nullptr;
    auto* file = new QFile(*static_cast<const QString*>(filename));
    // A file that did not open is no stream: minizip then reports the archive as not opened.
    if (!file->open(openMode)) {
        delete file;
        return nullptr;
    }
    return file;
}

uLong qt_zlib_read_file_func(voidpf, voidpf stream, void* buf, uLong size)
{
    const qint64 read = static_cast<QFile*>(stream)->read(static_cast<char*>(buf), static_cast<qint64>(size));
    // The result is unsigned, so -1 would turn into a huge count; 0 is returned instead.
    return read < 0 ? 0 : static_cast<uLong>(read);
}

uLong qt_zlib_write_file_func(voidpf, voidpf stream, const void* buf, uLong size)
{
    const qint64 written =
        static_cast<QFile*>(stream)->write(static_cast<const char*>(buf), static_cast<qint64>(size));
    // A count below the size asked for is how minizip learns that a write failed.
    return written < 0 ? 0 : static_cast<uLong>(written);
}

ZPOS64_T qt_zlib_tell_file_func(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<QFile*>(stream)->pos());
}

long qt_zlib_seek_file_func(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* file = static_cast<QFile*>(stream);
    qint64 position = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        position = static_cast<qint64>(offset);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        position = file->size() - static_cast<qint64>(offset);
        break;
    // Seeking relative to the current position is refused.
    default:
        return -1;
    }
    return file->seek(position) ? 0 : -1;
}

int qt_zlib_close_file_func(voidpf, voidpf stream)
{
    auto* file = static_cast<QFile*>(stream);
    // Buffered bytes that cannot be written are an error of the archive, not a silent loss.
    const bool flushed = !file->isWritable() || file->flush();
    file->close();
    // The stream is gone even when -1 is returned, so it must not be used or closed again.
    delete file;
    return flushed ? 0 : -1;
}

int qt_zlib_testerror_file_func(voidpf, voidpf)
{
    // Failures show in the other functions' results, such as a short write count or -1 from close.
    return 0;
}

void QtZlibSetupFileFunc(zlib_filefunc64_def& funcs)
{
    funcs.zopen64_file = qt_zlib_open64_file_func;
    funcs.zread_file = qt_zlib_read_file_func;
    funcs.zwrite_file = qt_zlib_write_file_func;
    funcs.ztell64_file = qt_zlib_tell_file_func;
    funcs.zseek64_file = qt_zlib_seek_file_func;
    funcs.zclose_file = qt_zlib_close_file_func;
    funcs.zerror_file = qt_zlib_testerror_file_func;
    // The functions ignore this pointer, as all their state is in the QFile.
    funcs.opaque = nullptr;
}

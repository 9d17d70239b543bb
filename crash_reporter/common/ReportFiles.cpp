/*
 * Carries file names between the folder's bytes and QString without loss, and lists, reads, writes
 * and removes files by those names. FileNameFromBytes marks each byte that is not UTF-8 as a lone
 * low surrogate, and FileNameBytes turns it back into the byte. Every function that takes a path
 * passes it through FileNameBytes for the system call, so names from ListReportFiles still reach
 * their files. ReadableFileName is for display and does not lead back.
 */
#include "crash_reporter/common/ReportFiles.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char16_t c_firstKeptByte = 0xDC80; // U+DC00 + 0x80: bytes below 0x80 are always UTF-8

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0.
int Utf8Length(const unsigned char* p, int left)
{
    const unsigned char lead = p[0];
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        // Continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and anything
        // above 0xF4 begin no sequence.
        return 0;
    }
    // The length is tested first, so p[1] is not read past the end. E2 82 AC gives 3, but E2 82 at
    // the end of a name gives 0.
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

// Not enough on its own: U+1F480 is the pair D83D DC80, whose second half is in this range.
// Callers also check that no high surrogate stands before it.
bool IsKeptByte(QChar c)
{
    return c.unicode() >= c_firstKeptByte && c.unicode() <= 0xDCFF;
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Links are not told apart here; both callers deal with them beforehand.
QString KindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    return QStringLiteral("not a regular file");
}

// Closes the descriptor on every return. It must not be copied, or the descriptor would be closed
// twice.
struct SCloser
{
    int fd;
    ~SCloser() { ::close(fd); }
};

} // namespace

QString FileNameFromBytes(const QByteArray& bytes)
{
    QString name;
    name.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        const int length = Utf8Length(p + i, size - i);
        if (length == 0) {
            // Only one byte is consumed, so valid text right after it is still found: the bytes 61
            // E9 62 become "a", U+DCE9, "b".
            name += QChar(char16_t(0xDC00 + p[i]));
            ++i;
            continue;
        }
        name += QString::fromUtf8(bytes.constData() + i, length);
        i += length;
    }
    return name;
}

QByteArray FileNameBytes(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    int run = 0; // start of the text not yet converted
    for (int i = 0; i < name.size(); ++i) {
        if (!IsKeptByte(name[i]) || (i > 0 && name[i - 1].isHighSurrogate()))
            continue;
        // The text before a kept byte is converted as one run, so surrogate pairs stay whole. Then
        // U+DCE9 gives back the byte E9.
        bytes += name.midRef(run, i - run).toUtf8();
        bytes += char(name[i].unicode() - 0xDC00);
        run = i + 1;
    }
    // The rest after the last kept byte, or the whole name when it has none.
    bytes += name.midRef(run).toUtf8();
    return bytes;
}

// The byte E9 becomes "%E9", the same as a name that really contains "%E9", so the result must not
// be used to open a file.
QString ReadableFileName(const QString& name)
{
    QString readable;
    for (int i = 0; i < name.size(); ++i) {
        if (IsKeptByte(name[i]) && !(i > 0 && name[i - 1].isHighSurrogate()))
            readable +=
                QStringLiteral("%%1").arg(name[i].unicode() - 0xDC00, 2, 16, QLatin1Char('0')).toUpper();
        else
            readable += name[i];
    }
    return readable;
}

QStringList ListReportFiles(const QString& folder, const QString& suffix)
{
    QStringList names;
    const QByteArray path = FileNameBytes(folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.constData()), &::closedir);
    // A folder that cannot be opened looks the same as an empty one.
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir.get())) {
        // This drops "." and ".." along with the hidden entries.
        if (entry->d_name[0] == '.')
            continue;
        unsigned char type = entry->d_type;
        // Some file systems do not report the type. The link itself is examined, so a link to a
        // folder stays in the list, as does an entry whose status cannot be read.
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(status.st_mode))
                type = DT_DIR;
        }
        if (type == DT_DIR)
            continue;
        const QString name = FileNameFromBytes(QByteArray(entry->d_name));
        if (name.endsWith(suffix))
            names << name;
    }
    return names;
}

// The answer holds only for the moment of the call; ReadReportFile makes its own check on the file
// it has opened.
QString NotARegularFile(const QString& path)
{
    struct stat status;
    if (::lstat(FileNameBytes(path).constData(), &status) != 0)
        return ErrnoText(errno);
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("a symbolic link");
    return S_ISREG(status.st_mode) ? QString() : KindOf(status.st_mode);
}

bool ReadReportFile(const QString& path, qint64 maxBytes, SReportFile& file, QString& reason)
{
    // Not following a link, and not waiting for a pipe's writer: what it is shows before a read.
    const int fd =
        ::open(FileNameBytes(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, opening a link fails with ELOOP.
        reason = errno == ELOOP ? QStringLiteral("a symbolic link") : ErrnoText(errno);
        return false;
    }
    const SCloser closer{fd};
    struct stat status;
    // The status comes from the open descriptor, not the path, so the checks below concern the
    // very file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        reason = ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = KindOf(status.st_mode);
        return false;
    }
    // The bound also keeps the size within int for the resize below, so maxBytes must not exceed
    // what an int holds.
    if (status.st_size > maxBytes) {
        reason = QStringLiteral("larger than %1 bytes").arg(maxBytes);
        return false;
    }
    // As large as it was when opened: a file still being written does not take more.
    file.data.resize(int(status.st_size));
    qint64 filled = 0;
    while (filled < status.st_size) {
        const ssize_t got = ::read(fd, file.data.data() + filled, size_t(status.st_size - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = ErrnoText(errno);
            return false;
        }
        // The file became shorter after it was opened. If 600 of 1000 bytes are left, the final
        // resize cuts the buffer to 600.
        if (got == 0)
            break;
        filled += got;
    }
    file.data.resize(int(filled));
    file.modified = QDateTime::fromMSecsSinceEpoch(qint64(status.st_mtim.tv_sec) * 1000 +
                                                   status.st_mtim.tv_nsec / 1000000);
    return true;
}

bool WriteReportFile(const QString& path, const QByteArray& data, QString& reason)
{
    // The result is ignored, since there is often nothing to remove. If something is still there,
    // such as a folder, O_EXCL makes the open fail.
    RemoveReportFile(path);
    const int fd =
        ::open(FileNameBytes(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = ErrnoText(errno);
        return false;
    }
    const SCloser closer{fd};
    for (qint64 written = 0; written < data.size();) {
        const ssize_t put = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write of 0 bytes sets no errno, so a full disk is given as the reason; trying
            // again could loop forever.
            reason = ErrnoText(put < 0 ? errno : ENOSPC);
            return false;
        }
        written += put;
    }
    return true;
}

// False also when there was nothing to remove.
bool RemoveReportFile(const QString& path)
{
    return ::unlink(FileNameBytes(path).constData()) == 0;
}

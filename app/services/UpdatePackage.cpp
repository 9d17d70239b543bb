/*
 * Takes one package at a time from an empty temporary file to its final name. A non-empty
 * m_temporaryPath means that a package is under way: Create sets it, and it is cleared when
 * Complete has renamed the file or Discard has removed it. Complete needs a successful Create
 * before it, and a failure there drops the file, so another attempt has to start again with
 * Create.
 */
#include "services/UpdatePackage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

// Gives up on free names after this many; a folder holding that many copies is not the norm.
constexpr int c_max_copies = 1000;

} // namespace

CUpdatePackage::~CUpdatePackage()
{
    Discard();
}

bool CUpdatePackage::Create(const QString& folder, const QString& fileName, QString& error)
{
    // Done before anything can fail, so a failed Create leaves no earlier package under way.
    Discard();
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("Failed to create the folder \"%1\"").arg(folder);
        return false;
    }
    // Hidden and made exclusively, so that a half-written package is never taken for a whole one.
    QTemporaryFile file(QDir(folder).filePath(QStringLiteral(".%1.XXXXXX.download").arg(fileName)));
    // Otherwise the local object would delete the file when this method returns. From here on,
    // Discard is what removes it.
    file.setAutoRemove(false);
    if (!file.open()) {
        error = QStringLiteral("Failed to open file \"%1\" for writing").arg(file.fileTemplate());
        return false;
    }
    m_folder = folder;
    m_fileName = fileName;
    // The real path, known only once the file is open, because opening replaces the X's of the
    // template with a unique part.
    m_temporaryPath = file.fileName();
    return true;
}

QString CUpdatePackage::Complete(const QByteArray& sha256, QString& error)
{
    if (m_temporaryPath.isEmpty()) {
        error = QStringLiteral("No update package was downloaded");
        return QString();
    }
    if (!sha256.isEmpty()) {
        QFile file(m_temporaryPath);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
            error = QStringLiteral("Failed to read the update package");
            Discard();
            return QString();
        }
        // Both sides are raw bytes, so the caller must pass the decoded digest, not its
        // hexadecimal text.
        if (hash.result() != sha256) {
            error = QStringLiteral("The update package does not match its description (SHA-256 %1)")
                        .arg(QString::fromLatin1(hash.result().toHex()));
            Discard();
            return QString();
        }
    }
    const QFileInfo name(m_fileName);
    // Only the last suffix is split off, so dots in a version stay in the stem: "App-1.6.0.dmg"
    // becomes "App-1.6.0 (2).dmg" when its name is taken.
    const QString stem = name.completeBaseName();
    const QString suffix = name.suffix();
    const QDir folder(m_folder);
    for (int copy = 1; copy <= c_max_copies; ++copy) {
        const QString candidate =
            copy == 1 ? m_fileName : QStringLiteral("%1 (%2).%3").arg(stem).arg(copy).arg(suffix);
        const QString path = folder.filePath(candidate);
        // Renaming never replaces an existing file.
        if (QFile::rename(m_temporaryPath, path)) {
            // The file now belongs to the folder, and clearing the path ends this object's hold on
            // it.
            m_temporaryPath.clear();
            return path;
        }
        if (!QFileInfo::exists(path))
            break; // the rename failed for another reason than a taken name
    }
    // Reached when a rename fails although the name is free, or when all the candidate names are
    // taken.
    error = QStringLiteral("Failed to move the update package into \"%1\"").arg(m_folder);
    Discard();
    return QString();
}

void CUpdatePackage::Discard()
{
    if (m_temporaryPath.isEmpty())
        return;
    QFile::remove(m_temporaryPath);
    m_temporaryPath.clear();
}

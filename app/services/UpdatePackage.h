#pragma once

// A downloaded update package on its way into the download folder: written under a hidden
// temporary name, checked against the description's digest, and only then given its own name,
// never replacing a file that is already there.

#include <QByteArray>
#include <QString>

class CUpdatePackage
{
public:
    CUpdatePackage() = default;
    // Removes a temporary file still there.
    ~CUpdatePackage();

    CUpdatePackage(const CUpdatePackage&) = delete;
    CUpdatePackage& operator=(const CUpdatePackage&) = delete;

    // Makes the (empty) temporary file for a package to be named `fileName` in `folder`, creating
    // the folder when it is missing. A temporary file of an earlier package is removed first.
    bool Create(const QString& folder, const QString& fileName, QString& error);
    // Where the download is written; empty when none is under way.
    const QString& TemporaryPath() const { return m_temporaryPath; }

    // Checks the written file against `sha256` (unless that is empty) and moves it to its name in
    // the folder, or to "name (2).ext" and so on when that is taken. Returns the path it has now;
    // empty, with `error`, when it was refused, and then it is removed.
    QString Complete(const QByteArray& sha256, QString& error);

    // Removes the temporary file, if any.
    void Discard();

private:
    QString m_folder;
    QString m_fileName;
    QString m_temporaryPath;
};

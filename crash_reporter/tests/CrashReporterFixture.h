#pragma once

// What the crash reporter's tests share: a data folder with its crash database, a stand-in for
// the system's log tool, the fake support desk, and readers of the dialog's messages and of the
// archives it sends.

#include "crash_reporter/QCrashDialog.h"

#include "FakeHttpServer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class MessageDialog;

namespace crashtest {

constexpr char c_password[] = "Pw0rdOfTwelv";
constexpr char c_logToolOutput[] = "[Pyxa][PyxaAudio] Start 12: device started\n";

// The entries of an archive in order, by name, read back with an independent reader.
struct SArchive
{
    QString error;
    QStringList names;
    QMap<QString, QByteArray> contents;
};
SArchive ReadArchive(const QByteArray& archive);

// The title and text of a styled message.
struct SMessage
{
    QString title;
    QString text;
};
SMessage Texts(const MessageDialog* message);

// The names in `folder`, sorted.
QStringList Entries(const QString& folder);

// Fills the form as a user would have.
void Fill(QCrashDialog& dialog, const QString& name, const QString& email, const QString& description);

// Runs `dialog` as the program does (modally) after pressing Ok, and closes the message that ends
// the send. Returns that message's texts; empty when none came.
SMessage SendAndCloseFinalMessage(QCrashDialog& dialog);

class CrashReporterFixture : public ::testing::Test
{
protected:
    void SetUp() override;

    // The data folder (ending with "/") and its pending folder as the run hands it on.
    QString Data() const { return m_data; }
    QString Pending() const { return m_data + QStringLiteral("/pending/"); }
    void Write(const QString& path, const QByteArray& content);
    QByteArray Read(const QString& path) const;
    // A crash report in the pending folder; returns its file name.
    QString AddReport(const QByteArray& content);

    // The dialog's settings: the fake desk, the test password and the stand-in log tool, which
    // records its arguments and prints c_logToolOutput.
    SCrashDialogConfig Config() const;
    // The arguments the log tool was last run with; empty when it was not run.
    QStringList LogToolArguments() const;

    QTemporaryDir m_root;
    QString m_data;
    pyxa_test::CFakeHttpServer m_desk;
};

} // namespace crashtest

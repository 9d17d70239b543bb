/*
 * Gives the tests a private data folder, a script in place of the system's log tool and a fake
 * desk, and runs the dialog against them. SetUp creates these, and Config then points the dialog
 * at them, so it has to be called after SetUp. SendAndCloseFinalMessage plays the user inside the
 * dialog's modal loop, while ReadArchive and LogToolArguments turn what was sent and called into
 * values a test can compare.
 */
#include "CrashReporterFixture.h"

#include "dialogs/MessageDialog.h"

#include "support/widgets/WidgetTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QProcess>
#include <QTextEdit>
#include <QTimer>

namespace crashtest {

SArchive ReadArchive(const QByteArray& archive)
{
    SArchive reading;
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("read.zip")));
    // A short write counts as a failure too, so the reader is not given a truncated archive. The
    // temporary folder goes away with everything in it on return.
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size()) {
        reading.error = QStringLiteral("cannot keep the archive");
        return reading;
    }
    // Flushes the data to disk before another process opens the file.
    file.close();
    QProcess python;
    python.start(QStringLiteral(PYXA_PYTHON3),
                 {QStringLiteral(PYXA_ZIPCHECK), file.fileName(), QString::fromLatin1(c_password)});
    // Also false when the program could not be started, so this error covers that case as well as
    // the limit of 60 seconds.
    if (!python.waitForFinished(60000)) {
        reading.error = QStringLiteral("the reader did not finish");
        return reading;
    }
    const QJsonObject result = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    reading.error = result.value(QStringLiteral("error")).toString();
    for (const QJsonValue& value : result.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        // The list keeps the order and any repeated names, while the map holds one content per
        // name, the last one read.
        reading.names << name;
        reading.contents[name] =
            QByteArray::fromBase64(entry.value(QStringLiteral("data")).toString().toLatin1());
    }
    return reading;
}

SMessage Texts(const MessageDialog* message)
{
    if (message == nullptr)
        return {};
    const auto* title = message->findChild<QLabel*>(QStringLiteral("title"));
    const auto* text = message->findChild<QLabel*>(QStringLiteral("message"));
    return {title ? title->text() : QString(), text ? text->text() : QString()};
}

QStringList Entries(const QString& folder)
{
    // Hidden files are listed, but pipes and links to devices are not, as that would take
    // QDir::System. A missing folder gives an empty list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void Fill(QCrashDialog& dialog, const QString& name, const QString& email, const QString& description)
{
    widgettest::Find<QLineEdit>(&dialog, "userName")->setText(name);
    widgettest::Find<QLineEdit>(&dialog, "userEmail")->setText(email);
    widgettest::Find<QTextEdit>(&dialog, "description")->setPlainText(description);
}

SMessage SendAndCloseFinalMessage(QCrashDialog& dialog)
{
    SMessage final;
    bool waited = false;
    QElapsedTimer clock;
    clock.start();
    // Watches the dialog's sheets from inside its modal run: the waiting message stays up under
    // the message that ends the send.
    QTimer watch;
    // exec() blocks the caller, so a timer inside its loop does the watching. Any visible sheet
    // other than the waiting one is taken as the final message, including an error about a field.
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
        for (MessageDialog* sheet : dialog.findChildren<MessageDialog*>()) {
            if (!sheet->isVisible())
                continue;
            const SMessage shown = Texts(sheet);
            if (shown.text == QStringLiteral("Sending report...")) {
                waited = true;
                continue;
            }
            final = shown;
            // Stopped before the sheet closes, so no later tick can overwrite the texts. Closing
            // this sheet lets the dialog finish.
            watch.stop();
            sheet->done(0);
            return;
        }
        // Rejecting the dialog makes exec() return, so a send that never ends fails the test
        // instead of hanging it; the returned texts are then empty.
        if (clock.elapsed() > 60000) {
            ADD_FAILURE() << "the send did not end";
            watch.stop();
            dialog.reject();
        }
    });
    watch.start(5);
    QTimer::singleShot(0, &dialog,
                       [&dialog] { widgettest::FindButton(&dialog, QStringLiteral("OK"))->click(); });
    dialog.exec();
    EXPECT_TRUE(waited) << "no message said that the report was being sent";
    widgettest::FlushDeferredDeletes();
    return final;
}

void CrashReporterFixture::SetUp()
{
    ASSERT_TRUE(m_root.isValid());
    m_data = m_root.filePath(QStringLiteral("data/com.example.app")) + QLatin1Char('/');
    ASSERT_TRUE(QDir().mkpath(Pending()));
    ASSERT_TRUE(m_desk.Listen());
    // Loopback requests reach the fake desk whatever proxy the environment names.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    const QString tool = m_root.filePath(QStringLiteral("log"));
    // The script writes each argument on its own line and replaces the file on every run. The
    // output constant is used as a printf format inside single quotes, so it must contain neither
    // "%" nor a single quote.
    Write(tool, QByteArray("#!/bin/sh\nprintf '%s\\n' \"$@\" > '") +
                    QFile::encodeName(m_root.filePath("log.args")) + "'\nprintf '" + c_logToolOutput + "'\n");
    QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void CrashReporterFixture::Write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

QByteArray CrashReporterFixture::Read(const QString& path) const
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString CrashReporterFixture::AddReport(const QByteArray& content)
{
    static int s_count = 0;
    // The counter runs on across tests in the process, so names do not repeat; the first ends in
    // 000000000001.
    const QString name =
        QStringLiteral("00000000-0000-4000-8000-%1.dmp").arg(++s_count, 12, 10, QLatin1Char('0'));
    Write(Pending() + name, content);
    return name;
}

SCrashDialogConfig CrashReporterFixture::Config() const
{
    SCrashDialogConfig config;
    config.desk.baseUrl = m_desk.Url(QStringLiteral("/api/v2"));
    config.desk.email = QStringLiteral("agent@example.com");
    config.desk.apiToken = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789");
    config.archivePassword = QString::fromLatin1(c_password);
    config.logQuery.program = m_root.filePath(QStringLiteral("log"));
    return config;
}

QStringList CrashReporterFixture::LogToolArguments() const
{
    // A missing file reads as empty, which is how a tool that was not run is recognised. Skipping
    // empty parts drops the one after the last line break, but would also hide an empty argument.
    const QByteArray recorded = Read(m_root.filePath(QStringLiteral("log.args")));
    return recorded.isEmpty() ? QStringList()
                              : QString::fromUtf8(recorded).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace crashtest

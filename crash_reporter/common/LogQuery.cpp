/*
 * Builds the system-log command and runs it with its output going straight into a file, blocking
 * the caller until it ends or its time is up.
 */
#include "crash_reporter/common/LogQuery.h"

#include "crash_reporter/common/ReportBuildSettings.h"

#include <QProcess>

SLogQuery SLogQuery::System()
{
    SLogQuery query;
    const QString configured = QStringLiteral(PYXA_LOG_QUERY_PROGRAM_VALUE);
    query.program = configured.isEmpty() ? QStringLiteral(PYXA_LOG_QUERY_TOOL) : configured;
    // Passed as a list, without a shell, so the predicate with its spaces and quotes arrives as
    // one argument.
    query.arguments = QStringList{QStringLiteral("show"),
                                  QStringLiteral("--style"),
                                  QStringLiteral("compact"),
                                  QStringLiteral("--last"),
                                  QStringLiteral("1h"),
                                  QStringLiteral("--info"),
                                  QStringLiteral("--no-debug"),
                                  QStringLiteral("-predicate"),
                                  QStringLiteral("eventMessage contains \"[Pyxa]\""),
                                  QStringLiteral("--debug")};
    return query;
}

int RunLogQuery(const SLogQuery& query, const QString& outputPath)
{
    QProcess process;
    process.setStandardOutputFile(outputPath, QIODevice::Truncate);
    // Error text is dropped, so it cannot mix with the log lines.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(query.program, query.arguments, QIODevice::ReadOnly);
    // False after a failed start as well as after the wait. A query still running is killed when
    // `process` is destroyed on return, so it does not write on into a file being packed.
    if (!process.waitForFinished(query.waitMs) || process.exitStatus() != QProcess::NormalExit)
        return 0;
    return process.exitCode();
}

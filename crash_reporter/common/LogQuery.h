#pragma once

// The system-log query that collects the last hour of lines tagged "[Pyxa]" (the audio driver's
// and camera plug-in's lines) into a file of a report.

#include <QString>
#include <QStringList>

struct SLogQuery
{
    QString program; // found on the search path when it has no folder
    QStringList arguments;
    int waitMs = 30000; // the query is ended after this

    // The system's query tool (a setting of the build; by default this build's pyxa-log) with
    // its fixed arguments.
    static SLogQuery System();
};

// Runs the query with its standard output written to `outputPath` (truncated) and waits for it.
// Returns its exit code; a query that could not start or did not end within the wait reports 0,
// so that what it wrote, perhaps nothing, is still used.
int RunLogQuery(const SLogQuery& query, const QString& outputPath);

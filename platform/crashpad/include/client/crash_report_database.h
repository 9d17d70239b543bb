#pragma once

// The crash-report database: a folder whose "new" sub-folder holds reports being written,
// "pending" those written and waiting for the user, and "completed" those dealt with. A report
// is one file named after its identifier with the extension ".dmp".

#include "base/files/file_path.h"
#include "client/settings.h"
#include "util/misc/uuid.h"

#include <ctime>
#include <memory>
#include <vector>

namespace crashpad {

class CrashReportDatabase
{
public:
    struct Report
    {
        UUID uuid;
        base::FilePath file_path;
        std::time_t creation_time = 0; // the file's modification time
    };

    enum OperationStatus
    {
        kNoError = 0,
        kReportNotFound,
        kFileSystemError,
        kDatabaseError,
        kBusyError,
        kCannotRequestUpload,
    };

    // Opens the database at `path`, making the folder and its sub-folders when missing. Null
    // when they cannot be made.
    static std::unique_ptr<CrashReportDatabase> Initialize(const base::FilePath& path);

    const base::FilePath& DatabasePath() const { return m_path; }
    Settings* GetSettings() { return &m_settings; }

    // The reports of the pending folder, oldest first. Files whose names are not an identifier
    // followed by ".dmp" are not reports and are left out.
    OperationStatus GetPendingReports(std::vector<Report>* reports);
    // Removes the report from whichever sub-folder holds it.
    OperationStatus DeleteReport(const UUID& uuid);

private:
    explicit CrashReportDatabase(base::FilePath path);

    const base::FilePath m_path;
    Settings m_settings;
};

} // namespace crashpad

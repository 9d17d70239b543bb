/*
 * Creates the folders of the report database, lists pending reports and deletes reports by
 * identifier. Nothing is indexed or cached: each call works on the folders themselves, so files
 * that another process adds or removes are seen by the next call. Initialize must succeed first,
 * as the constructor is private and creates no folders.
 */
#include "client/crash_report_database.h"

#include "database_layout.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashpad {

namespace {

bool MakeFolder(const std::string& path)
{
    // An existing name may belong to a plain file, so success also needs stat to find a folder.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// mkdir -p, each new folder private to the user.
bool MakeFolders(const std::string& path)
{
    // Starts at 1 to skip the root slash. "/a//b" makes "/a", skips the empty part between the
    // slashes, and leaves the full path to the last call.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (slash > 0 && path[slash - 1] != '/' && !MakeFolder(path.substr(0, slash)))
            return false;
    }
    return MakeFolder(path);
}

std::string ReportFileName(const UUID& uuid)
{
    return uuid.ToString() + layout::c_reportExtension;
}

} // namespace

// The settings path is built from m_path, not from the moved-from parameter; this depends on
// m_path being declared before m_settings.
CrashReportDatabase::CrashReportDatabase(base::FilePath path)
    : m_path(std::move(path)), m_settings(m_path.Append(layout::c_settings))
{
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const base::FilePath& path)
{
    if (path.empty() || !MakeFolders(path.value()))
        return nullptr;
    for (const char* sub : {layout::c_new, layout::c_pending, layout::c_completed}) {
        if (!MakeFolder(path.Append(sub).value()))
            return nullptr;
    }
    return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetPendingReports(std::vector<Report>* reports)
{
    reports->clear();
    const base::FilePath dir = m_path.Append(layout::c_pending);
    DIR* stream = opendir(dir.value().c_str());
    if (stream == nullptr)
        return kFileSystemError;
    const std::string extension = layout::c_reportExtension;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        // The length is tested first because compare throws when its start lies beyond the end of
        // the name.
        if (name.size() != layout::c_uuidLength + extension.size() ||
            name.compare(layout::c_uuidLength, std::string::npos, extension) != 0)
            continue;
        Report report;
        if (!report.uuid.InitializeFromString(name.substr(0, layout::c_uuidLength)))
            continue;
        report.file_path = dir.Append(name);
        struct stat st;
        // Also passes over a report that was removed after readdir returned it.
        if (stat(report.file_path.value().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        report.creation_time = st.st_mtime;
        reports->push_back(std::move(report));
    }
    closedir(stream);
    std::sort(reports->begin(), reports->end(), [](const Report& a, const Report& b) {
        // Times count whole seconds, so the identifier settles ties and keeps the order
        // repeatable.
        return a.creation_time != b.creation_time ? a.creation_time < b.creation_time : a.uuid < b.uuid;
    });
    return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::DeleteReport(const UUID& uuid)
{
    const std::string name = ReportFileName(uuid);
    for (const char* sub : {layout::c_new, layout::c_pending, layout::c_completed}) {
        const std::string path = m_path.Append(sub).Append(name).value();
        if (unlink(path.c_str()) == 0)
            return kNoError;
        // Only a missing file leads on to the next sub-folder; another error ends the search.
        if (errno != ENOENT)
            return kFileSystemError;
    }
    return kReportNotFound;
}

} // namespace crashpad

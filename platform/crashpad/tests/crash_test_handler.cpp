// A handler program for the tests: serves like the crash reporter's first phase, then writes
// "<database>/handler-<pid>.done" with its result and the pending reports it found.
// It writes "<database>/handler-<pid>.started" first, so that a test can find and stop it.

#include "client/crash_report_database.h"
#include "handler/handler_main.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::string database;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--database=", 0) == 0)
            database = arg.substr(11);
    }
    const std::string stem = database + "/handler-" + std::to_string(getpid());
    // Whole or not at all: a test reads the pid as soon as the name appears.
    std::ofstream(stem + ".started.tmp") << getpid() << '\n';
    std::rename((stem + ".started.tmp").c_str(), (stem + ".started").c_str());
    const int result = crashpad::HandlerMain(argc, argv, nullptr);
    std::vector<crashpad::CrashReportDatabase::Report> reports;
    if (auto db = crashpad::CrashReportDatabase::Initialize(base::FilePath(database)))
        db->GetPendingReports(&reports);
    std::ofstream out(stem + ".done.tmp");
    out << "result " << result << "\npending " << reports.size() << '\n';
    for (const auto& report : reports)
        out << "report " << report.uuid.ToString() << '\n';
    out.close();
    std::rename((stem + ".done.tmp").c_str(), (stem + ".done").c_str());
    return 0;
}

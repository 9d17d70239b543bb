/*
 * Registers the application to start at login and tells whether it is registered, choosing between
 * two mechanisms at run time. SetLaunchAtLogin and GetLaunchAtLogin make the same system check, so
 * both talk to the same mechanism. The set call reports no failure to its caller; whoever needs
 * the outcome must call GetLaunchAtLogin afterwards. On the login-items path, an entry counts as
 * the application's own when it is enabled and its program path matches.
 */
#include "LaunchAtLogin.h"

#include "base/FmtTxt.h"

#include <AppKit/AppKit.h>
#include <ServiceManagement/AutostartEntries.h>
#include <ServiceManagement/ServiceManagement.h>

#include <QString>

#include <cstdio>

namespace {

bool UsesAppService()
{
    // The comparison is inclusive: 13.0.0 already takes the service path, 12.6 the login items.
    return NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({13, 0, 0});
}

QUrl MainBundleUrl()
{
    return QUrl::fromLocalFile(QString::fromStdString(autostart::CurrentProgram()));
}

bool SamePath(const std::string& program, const QUrl& url)
{
    return QString::fromStdString(program).compare(url.toLocalFile(), Qt::CaseInsensitive) == 0;
}

} // namespace

void SetLaunchAtLogin(bool enable)
{
    const QUrl url = MainBundleUrl();
    if (UsesAppService()) {
        SMAppService* service = SMAppService::mainAppService();
        long error = 0;
        if (enable) {
            service->registerAndReturnError(&error);
            base::LogRecord(base::CFmtTxt("SMAppService   Registered with error:%0%").Arg(error),
                            logrec_info);
        } else {
            service->unregisterAndReturnError(&error);
            base::LogRecord(base::CFmtTxt("SMAppService   Unregistered with error:%0%").Arg(error),
                            logrec_info);
        }
        return;
    }
    if (enable)
        LoginItems::enableLoginItemForUrl(url);
    else
        LoginItems::disableLoginItemForUrl(url);
}

bool GetLaunchAtLogin()
{
    if (UsesAppService()) {
        const long status = SMAppService::mainAppService()->status();
        std::fprintf(stderr, "SMAppServiceStatus=%li\n", status); // the system log's line
        base::LogRecord(base::CFmtTxt("SMAppServiceStatus:%0%").Arg(status), logrec_info);
        // Only the enabled status counts, so a registration still awaiting the user's approval
        // reads as false.
        return status == SMAppServiceStatusEnabled;
    }
    return LoginItems::getLoginItemForUrl(MainBundleUrl());
}

void LoginItems::enableLoginItemForUrl(const QUrl& url)
{
    std::vector<autostart::SEntry> entries;
    // The listing serves only as a probe: when the entries cannot be read, nothing is added.
    if (autostart::List(entries))
        autostart::Add(url.toLocalFile().toStdString());
}

void LoginItems::disableLoginItemForUrl(const QUrl& url)
{
    std::vector<autostart::SEntry> entries;
    if (!autostart::List(entries))
        return;
    // The same test as in getLoginItemForUrl, so disabled entries are left in place and do not
    // count as registered there either.
    for (const autostart::SEntry& entry : entries)
        if (entry.enabled && !entry.program.empty() && SamePath(entry.program, url))
            autostart::Remove(entry);
}

bool LoginItems::getLoginItemForUrl(const QUrl& url)
{
    std::vector<autostart::SEntry> entries;
    if (!autostart::List(entries))
        return false;
    for (const autostart::SEntry& entry : entries)
        if (entry.enabled && !entry.program.empty() && SamePath(entry.program, url))
            return true;
    return false;
}

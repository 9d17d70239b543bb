// Writes the lines of the cross-process test into the system log, as a plug-in would.
#include <os/log.h>

#include <CoreFoundation/CoreFoundation.h>

#include <syslog.h>

int main()
{
    os_log_syslog(LOG_NOTICE, "[Pyxa][undef] %s %d: \xF0\x9F\x9F\xA2 Get streams", __PRETTY_FUNCTION__,
                  __LINE__);
    os_log_syslog(LOG_ERR, "[Pyxa][PyxaAudio] %s %d: \xF0\x9F\x94\xB4 two\nlines", "Create", 7);
    os_log_syslog(LOG_INFO, "[Pyxa][PyxaAudio] %s %d: \xF0\x9F\x94\xB5 SetProperty 1668113507", "Set", 9);
    os_log_debug(OS_LOG_DEFAULT, "[Pyxa] debug line");
    os_log(OS_LOG_DEFAULT, "Application exited"); // the extension's plain lines carry no tag
    return 0;
}

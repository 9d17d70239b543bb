#pragma once

// Launch at login: from system 13 on through the main-application service, before it through the
// session's login items.

#include <QUrl>

// Registers (true) or unregisters the application.
void SetLaunchAtLogin(bool enable);
// Whether the application is registered (and, from system 13 on, enabled).
bool GetLaunchAtLogin();

// The session's login items (the autostart entries), each given as the file URL of the program
// it starts.
class LoginItems
{
public:
    static void enableLoginItemForUrl(const QUrl& url);
    // Removes every item that starts the URL's program; paths are compared ignoring case.
    static void disableLoginItemForUrl(const QUrl& url);
    static bool getLoginItemForUrl(const QUrl& url);
};

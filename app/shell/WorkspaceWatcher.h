#pragma once

// The system's sleep, wake and active-space notifications and the menu bar's shown and hidden
// events, turned into calls of INSNotificationObserver on the main thread.

#include <Carbon/Carbon.h>

class INSNotificationObserver;
class NSNotification;

// Forwards to its observer (not owned) from the workspace's notification centre and the menu
// bar's event handler.
class MDWorkspaceWatcher
{
public:
    // Installs the menu-bar handler, observes will-sleep, did-wake and space changes, and shows
    // the menu bar.
    MDWorkspaceWatcher* initWithMyClass(INSNotificationObserver* observer);
    ~MDWorkspaceWatcher(); // removes itself from the notification centre

    void willSleep(const NSNotification& notification);
    void didWake(const NSNotification& notification);
    void spaceChanged(const NSNotification& notification);
    void notifyMenuBarVisible(bool visible);

    EventHandlerRef menuBarHandler() const { return m_MenuBarHandler; }

private:
    INSNotificationObserver* m_Observer = nullptr;
    EventHandlerRef m_MenuBarHandler = nullptr;
};

class INSNotificationObserver
{
public:
    virtual void WillSleep() = 0;
    virtual void DidWake() = 0;
    virtual void SpaceChanged() = 0;
    virtual void MenuBarVisible(bool visible) = 0;
    // Detaches the watcher first, so that nothing reaches an observer being destroyed.
    virtual ~INSNotificationObserver();

    // Starts the notifications. Called once; a second call starts over.
    void Register();

protected:
    INSNotificationObserver() = default;

private:
    void Detach();

    MDWorkspaceWatcher* m_Watcher = nullptr;
};

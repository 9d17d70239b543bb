/*
 * Connects two system sources, the workspace's notification centre and a Carbon event handler, to
 * one observer. Register creates the watcher, whose callbacks hold a raw pointer to it and forward
 * to the observer's virtual methods. Detach must therefore unhook both sources before deleting the
 * watcher.
 */
#include "WorkspaceWatcher.h"

#include <AppKit/NSMenu.h>
#include <AppKit/NSWorkspaceNotifications.h>

namespace {

OSStatus MenuBarEventHandler(EventHandlerCallRef, EventRef event, void* userData)
{
    // Only the shown and hidden kinds are installed, so anything but hidden means shown.
    static_cast<MDWorkspaceWatcher*>(userData)->notifyMenuBarVisible(GetEventKind(event) !=
                                                                     kEventMenuBarHidden);
    return 0; // noErr
}

} // namespace

MDWorkspaceWatcher* MDWorkspaceWatcher::initWithMyClass(INSNotificationObserver* observer)
{
    // Set before anything is hooked up, because the forwarding methods use it without a null
    // check.
    m_Observer = observer;

    const EventTypeSpec menuEvents[] = {{kEventClassMenu, kEventMenuBarShown},
                                        {kEventClassMenu, kEventMenuBarHidden}};
    // The count must match the entries of menuEvents. The handler reference is kept for Detach to
    // remove.
    InstallEventHandler(GetApplicationEventTarget(), NewEventHandlerUPP(MenuBarEventHandler), 2, menuEvents,
                        this, &m_MenuBarHandler);

    NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
    // The watcher is also the observer key, so a single removeObserver call covers these three
    // registrations.
    center->addObserver(
        this, [this](const NSNotification& n) { willSleep(n); }, NSWorkspaceWillSleepNotification, nullptr);
    center->addObserver(
        this, [this](const NSNotification& n) { didWake(n); }, NSWorkspaceDidWakeNotification, nullptr);
    center->addObserver(
        this, [this](const NSNotification& n) { spaceChanged(n); },
        NSWorkspaceActiveSpaceDidChangeNotification, nullptr);

    NSMenu::setMenuBarVisible(true);
    return this;
}

MDWorkspaceWatcher::~MDWorkspaceWatcher()
{
    NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
}

void MDWorkspaceWatcher::willSleep(const NSNotification&)
{
    m_Observer->WillSleep();
}

void MDWorkspaceWatcher::didWake(const NSNotification&)
{
    m_Observer->DidWake();
}

void MDWorkspaceWatcher::spaceChanged(const NSNotification&)
{
    m_Observer->SpaceChanged();
}

void MDWorkspaceWatcher::notifyMenuBarVisible(bool visible)
{
    m_Observer->MenuBarVisible(visible);
}

INSNotificationObserver::~INSNotificationObserver()
{
    Detach();
}

void INSNotificationObserver::Register()
{
    // Without this a second call would lose the pointer to the first watcher and leave it
    // forwarding.
    Detach();
    m_Watcher = (new MDWorkspaceWatcher())->initWithMyClass(this);
}

void INSNotificationObserver::Detach()
{
    if (!m_Watcher)
        return;
    NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(m_Watcher);
    // Done here because the watcher's destructor only leaves the notification centre.
    if (m_Watcher->menuBarHandler())
        RemoveEventHandler(m_Watcher->menuBarHandler());
    delete m_Watcher;
    // Reset so that a later Detach, such as the destructor's, does nothing.
    m_Watcher = nullptr;
}

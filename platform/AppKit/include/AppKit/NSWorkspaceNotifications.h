#pragma once

// The workspace's notification centre. Sleep and wake come from logind: its PrepareForSleep
// signal on the system bus, sent by the owner of org.freedesktop.login1 only. While anyone
// observes them, the centre holds a delay inhibitor, so that the system waits until every
// will-sleep observer has returned before it suspends; the lock is taken again after wake.
// Notifications are delivered on the Qt application's thread, which must exist. Active-space
// changes have no counterpart here: they are only posted by tests.

#include <AppKit/AppKit.h>

#include <functional>
#include <string>

typedef const char* NSNotificationName;

extern const NSNotificationName NSWorkspaceWillSleepNotification;
extern const NSNotificationName NSWorkspaceDidWakeNotification;
extern const NSNotificationName NSWorkspaceActiveSpaceDidChangeNotification;

class NSNotification
{
public:
    NSNotification(NSNotificationName name, const void* object) : m_Name(name), m_Object(object) {}
    NSNotificationName name() const { return m_Name; }
    const void* object() const { return m_Object; }

private:
    NSNotificationName m_Name;
    const void* m_Object;
};

class NSNotificationCenter
{
public:
    using Handler = std::function<void(const NSNotification&)>;

    // `handler` runs for every notification called `name` (any, when null) posted for `object`
    // (any, when null), on the posting thread, until removeObserver(observer).
    void addObserver(const void* observer, Handler handler, NSNotificationName name, const void* object);
    // Once this returns, no handler of `observer` starts.
    void removeObserver(const void* observer);
    void postNotificationName(NSNotificationName name, const void* object);

    // Every observer of the centre; for tests.
    int observerCountForTesting() const;
};

// Test hook: logind is looked for on the bus at `address` instead of the system bus. Takes effect
// for the next watch, which starts when the first sleep or wake observer is added.
void NSWorkspaceSetLogindBusAddressForTesting(const std::string& address);

/*
 * Keeps the observers of every notification centre in one mutex-guarded list and delivers posted
 * notifications to them. A post copies the matching registrations under the lock and calls their
 * handlers after releasing it, so handlers may add, remove or post in turn. Adding or removing on
 * the workspace centre also prompts a check on the application's thread, which creates or drops
 * the sleep monitor; that monitor's callback posts back through the same centre.
 */
#include <AppKit/NSWorkspaceNotifications.h>

#include "LogindSleepMonitor.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

const NSNotificationName NSWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
const NSNotificationName NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";
const NSNotificationName NSWorkspaceActiveSpaceDidChangeNotification =
    "NSWorkspaceActiveSpaceDidChangeNotification";

namespace {

struct SRegistration
{
    unsigned long id;
    const void* observer;
    NSNotificationCenter::Handler handler;
    NSNotificationName name;
    const void* object;
};

bool SameName(NSNotificationName a, NSNotificationName b)
{
    // Equal pointers settle it quickly and let null match null; a null on just one side never
    // reaches strcmp.
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

bool WantsSleep(const SRegistration& r)
{
    // A null name stands for every notification, so such an observer needs the monitor as well.
    return !r.name || SameName(r.name, NSWorkspaceWillSleepNotification) ||
           SameName(r.name, NSWorkspaceDidWakeNotification);
}

// Registrations of every centre, keyed by the centre; there are few of both.
struct SCentres
{
    std::mutex mutex;
    std::vector<std::pair<const NSNotificationCenter*, SRegistration>> registrations;
    unsigned long nextId = 1;
    std::string logindAddress;
    QPointer<appkit::CLogindSleepMonitor> monitor;
};

SCentres& Centres()
{
    // Allocated and never deleted, so the list stays usable for code that runs during static
    // destruction.
    static SCentres* const s_Centres = new SCentres();
    return *s_Centres;
}

NSNotificationCenter g_WorkspaceCenter;

// Starts the logind watch while the workspace centre has sleep or wake observers, and ends it
// when the last one goes. Runs on the application's thread.
void UpdateSleepMonitor()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Runs at once if the caller is already on the application's thread and is queued otherwise.
    // The lambda locks the mutex itself, so callers must have released it.
    QMetaObject::invokeMethod(app, [] {
        SCentres& c = Centres();
        bool wanted = false;
        QString address;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            for (const auto& entry : c.registrations)
                wanted = wanted || (entry.first == &g_WorkspaceCenter && WantsSleep(entry.second));
            address = QString::fromStdString(c.logindAddress);
        }
        if (wanted && !c.monitor) {
            c.monitor = new appkit::CLogindSleepMonitor(
                address,
                [](bool start) {
                    g_WorkspaceCenter.postNotificationName(start ? NSWorkspaceWillSleepNotification
                                                                 : NSWorkspaceDidWakeNotification,
                                                           NSWorkspace::sharedWorkspace());
                },
                QCoreApplication::instance());
        } else if (!wanted && c.monitor) {
            // Possibly from inside the monitor's own delivery.
            c.monitor->deleteLater();
            // deleteLater leaves the object alive for now; clearing the pointer at once lets an
            // observer added before the deletion get a new monitor.
            c.monitor = nullptr;
        }
    });
}

} // namespace

NSNotificationCenter* NSWorkspace::notificationCenter()
{
    return &g_WorkspaceCenter;
}

void NSNotificationCenter::addObserver(const void* observer, Handler handler, NSNotificationName name,
                                       const void* object)
{
    SCentres& c = Centres();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // Nothing is merged: an observer added twice has two ids and gets two calls per matching
        // post.
        c.registrations.push_back(
            {this, SRegistration{c.nextId++, observer, std::move(handler), name, object}});
    }
    if (this == &g_WorkspaceCenter)
        UpdateSleepMonitor();
}

void NSNotificationCenter::removeObserver(const void* observer)
{
    SCentres& c = Centres();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        auto& r = c.registrations;
        // Drops each registration this observer has on this centre, whatever its name or object.
        r.erase(
            std::remove_if(r.begin(), r.end(),
                           [&](const auto& e) { return e.first == this && e.second.observer == observer; }),
            r.end());
    }
    if (this == &g_WorkspaceCenter)
        UpdateSleepMonitor();
}

void NSNotificationCenter::postNotificationName(NSNotificationName name, const void* object)
{
    SCentres& c = Centres();
    std::vector<SRegistration> targets;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (const auto& entry : c.registrations) {
            const SRegistration& r = entry.second;
            if (entry.first == this && (!r.name || SameName(r.name, name)) &&
                (!r.object || r.object == object))
                targets.push_back(r);
        }
    }
    const NSNotification notification(name, object);
    // The copy may be out of date: if the first handler removes the second observer, the id lookup
    // fails and the second is skipped. Observers added meanwhile wait for the next post.
    for (const SRegistration& r : targets) {
        bool stillRegistered = false;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            for (const auto& entry : c.registrations)
                stillRegistered = stillRegistered || entry.second.id == r.id;
        }
        if (stillRegistered)
            r.handler(notification);
    }
}

int NSNotificationCenter::observerCountForTesting() const
{
    SCentres& c = Centres();
    std::lock_guard<std::mutex> lock(c.mutex);
    int count = 0;
    for (const auto& entry : c.registrations)
        count += entry.first == this;
    return count;
}

void NSWorkspaceSetLogindBusAddressForTesting(const std::string& address)
{
    SCentres& c = Centres();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Read when a monitor is created, so one already running keeps its old address.
    c.logindAddress = address;
}

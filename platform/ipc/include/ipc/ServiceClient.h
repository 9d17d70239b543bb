// A client's connection to one of this system's services, as the client layers make it when they
// first need the service and again after it went. Threads, ordering and closing are the
// connection's (ipc/Connection.h).
#pragma once

#include <ipc/Connection.h>

#include <functional>
#include <memory>
#include <string>

namespace pyxa_ipc {

// Connects to the service `name` in the runtime folder, not yet started, so that the caller can
// add its own listeners first. Null, with the reason in `error`, when the service does not run or
// may not be reached.
inline std::shared_ptr<Connection> ConnectToService(const std::string& name, std::string* error)
{
    const std::string path = ServiceSocketPath(name, error);
    return path.empty() ? nullptr : Connection::Connect(path, error);
}

// Starts `c` for `owner`, which holds it: the service's notifications (messages of type 0) go to
// `onNotification`, and `onClosed` is told once, with the connection it was, when it closes. Both
// run on the delivery thread, and only while `owner` lives: it is held weakly. `onArrival`, when
// given, is first offered each notification on the reader thread (Connection::Handlers).
template <class Owner>
void StartServiceClient(const std::shared_ptr<Connection>& c, const std::weak_ptr<Owner>& owner,
                        std::function<void(Owner&, const Message&)> onNotification,
                        void (Owner::*onClosed)(const Connection*),
                        std::function<bool(Owner&, const Message&)> onArrival = nullptr)
{
    Connection::Handlers handlers;
    handlers.onClosed = [owner, onClosed, raw = c.get()] {
        if (std::shared_ptr<Owner> self = owner.lock())
            ((*self).*onClosed)(raw);
    };
    if (onArrival)
        handlers.onArrival = [owner, onArrival = std::move(onArrival)](const Message& m) {
            std::shared_ptr<Owner> self = owner.lock();
            return self && onArrival(*self, m);
        };
    c->AddListener(0, [owner, onNotification = std::move(onNotification)](const Message& m) {
        if (std::shared_ptr<Owner> self = owner.lock())
            onNotification(*self, m);
    });
    c->Start(std::move(handlers));
}

} // namespace pyxa_ipc

#pragma once

// Watches logind's PrepareForSleep signal and holds a delay inhibitor while awake. Lives on the
// Qt application's thread.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

class QDBusPendingCallWatcher;

namespace appkit {

class CLogindSleepMonitor : public QObject
{
    Q_OBJECT
public:
    // `onPrepare` (true before sleep, false after wake) runs on this object's thread; the
    // inhibitor is released when it has returned. `busAddress` empty: the system bus.
    CLogindSleepMonitor(const QString& busAddress, std::function<void(bool)> onPrepare, QObject* parent);
    ~CLogindSleepMonitor() override;

private slots:
    void PrepareForSleep(bool start);

private:
    void TakeInhibitor();

    QString m_ConnectionName;
    QDBusConnection m_Bus;
    std::function<void(bool)> m_OnPrepare;
    QDBusUnixFileDescriptor m_Inhibitor;
    QDBusPendingCallWatcher* m_Pending = nullptr;
    bool m_Sleeping = false;
};

} // namespace appkit

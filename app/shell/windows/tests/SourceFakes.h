/*
 * Lets the camera list run without real connections and makes its actions visible to the caller.
 * The fakes are moved into the SSourceBackends of a QSourceManager, while the caller keeps raw
 * pointers to read the recorded requests, change the answers and emit session signals.
 * FakeSessions emits nothing by itself, so a connection moves on when the caller emits the next
 * signal. Recorder notes the list's reports as strings, and MakeService builds the announcements
 * fed to it.
 */
#pragma once

// Fakes of the sessions manager and the extension installer for the camera list, and an observer
// that records what the camera list tells the main window.

#include "shell/windows/QSourceManager.h"
#include "shell/windows/SourceSessions.h"

#include <QStringList>

#include <vector>

namespace shelltest {

struct SAdd
{
    QString id, password;
    QByteArray pin;
    bool disconnectAll = false, autoConnect = false;
};

class FakeSessions : public ISourceSessions
{
public:
    // Keeps the id, password, pin and the two flags in order of the calls; address, port and the
    // other arguments are dropped.
    void AddDevice(const QString& id, const QString&, const QHostAddress&, quint16, const QHostAddress&, int,
                   const QString&, const QString& password, const QByteArray& pin, bool disconnectAll,
                   bool autoConnect, quint8, cameraman::EServiceType) override
    {
        adds.push_back({id, password, pin, disconnectAll, autoConnect});
    }
    void RemoveDevice(const QString& id) override { removed.append(id); }
    QString GetConnectedDeviceId() override { return connected; }
    void ResetFirstFrame(const QString& id) override { firstFrameResets.append(id); }
    bool IsVirtualCameraAvailable() override { return virtualCamera; }
    void InitVirtualCamera() override { ++inits; }
    void SetForce1080(bool) override {}
    void SetLatency(int) override {}
    void SetStreamStopDelay(int) override {}
    void ResetDebugInfo() override {}
    bool HasStartedClients() override { return false; }

    std::vector<SAdd> adds;
    QStringList removed, firstFrameResets;
    // Set by the caller; emitting sessionConnected does not change it.
    QString connected;
    bool virtualCamera = true;
    int inits = 0;
};

class FakeInstaller : public IExtensionReadiness
{
public:
    int WaitForCheck() override { return 1; }
    bool EnsureReady() override { return ready; }
    // May be switched while a page is in use, since EnsureReady reads it at the time of the call.
    bool ready = true;
};

class Recorder : public QSourceManager::IObserver
{
public:
    void SourceAdded(const QString& id, const QString& title, std::shared_ptr<ICameraDevice>, bool wireless,
                     int kind) override
    {
        // The device and the kind are left out, so an entry reads like "added cam-a cam-a camera
        // wireless".
        calls << QStringLiteral("added %1 %2 %3").arg(id, title, wireless ? "wireless" : "wired");
    }
    void SourceStatusChanged(const QString& id, const QString& text) override
    {
        calls << QStringLiteral("status %1 %2").arg(id, text);
    }
    void SourceBatteryChanged(const QString& id, int level, bool charging) override
    {
        // The flag is written as a number: level 64 without charging gives "64 0" after the id.
        calls << QStringLiteral("battery %1 %2 %3").arg(id).arg(level).arg(charging);
    }
    void SourceRemoved(const QString& id) override { calls << QStringLiteral("removed %1").arg(id); }
    QStringList calls;
};

// An announcement of a camera at 10.0.0.7:443 with 64 % charge.
inline bonjour_v2::SBaseServiceDataP MakeService(const QString& name, ActivityFlags activity = 0,
                                                 bool password = false, int model = 1)
{
    // A new object per call. It is shared, so a field changed after handing it over changes what
    // the receiver sees.
    auto s = bonjour_v2::SBaseServiceDataP::create();
    s->m_Name = name;
    s->m_CustomName = name + QStringLiteral(" camera");
    s->m_CameraAddress = QHostAddress(QStringLiteral("10.0.0.7"));
    s->m_Port = 443;
    s->m_Charge = 64;
    s->m_Activity = activity;
    s->m_PasswordProtected = password;
    s->m_Model = model;
    return s;
}

} // namespace shelltest

#pragma once

// A Pyxa client that is never connected, with its state open to the test, and a record of the
// signals and queued invocations that its handlers produce.

#include "control/client/PyxaCameramanClient.h"

#include <QCoreApplication>
#include <QStringList>

namespace cameraman::test {

// The state of a client that never runs, for the tests that drive its handlers and ticks by hand.
class CClientAccess
{
public:
    static SSessionInfo& Session(CCameramanClient& client) { return client.m_session; }
    static QString& Password(CCameramanClient& client) { return client.m_password; }
    static std::atomic<int>& Unlock(CCameramanClient& client) { return client.m_unlockState; }
    static void SetRunning(CCameramanClient& client, int state)
    {
        client.m_running = true;
        client.m_state = state;
    }
    static quint64 Features(const CCameramanClient& client) { return client.m_features; }
};

class CPyxaProbe : public CPyxaCameramanClient
{
public:
    explicit CPyxaProbe(DeviceType model = c_deviceTypePyxaMax, bool capability = true)
        : CPyxaCameramanClient(QHostAddress(QHostAddress::LocalHost), 1, "Camera", "client-1", "Pyxa Webcam",
                               "1.0.0", model, capability)
    {
        connect(this, &CCameramanClient::SettingsUpdated, [this](QString n) { events << "updated:" + n; });
        connect(this, &CCameramanClient::SettingRemoved, [this](QString n) { events << "removed:" + n; });
        connect(this, &CCameramanClient::sendCameraCommand,
                [this](uint code) { events << "command:" + QString::number(code); });
        connect(this, &CCameramanClient::cameraAutorizeFinished, [this](int code, QString text, QString pwd) {
            events << QStringLiteral("authorized:%1:%2:%3").arg(code).arg(text, pwd);
        });
        connect(this, &CCameramanClient::cameraDisconnected,
                [this](QString, QString err) { events << "disconnected:" + err; });
    }

    // Runs a handler the way the reply worker does: a text parsed, an answer judged, errors caught.
    template <class Handler> SCameraAnswer Run(Handler handler, const char* json, bool* threw = nullptr)
    {
        rapidjson::Document reply;
        reply.Parse(json);
        SCameraAnswer answer;
        bool caught = false;
        try {
            (this->*handler)(answer, reply);
        } catch (const std::exception&) {
            caught = true;
        }
        if (threw)
            *threw = caught;
        // The queued invocations land on this (the test's) thread.
        QCoreApplication::processEvents();
        return answer;
    }
    SCameraAnswer Reply(const char* json, bool* threw = nullptr)
    {
        return Run(&CPyxaProbe::GetSettingsResult, json, threw);
    }
    SCameraAnswer Notify(const char* json, bool* threw = nullptr)
    {
        return Run(&CPyxaProbe::SettingsUpdatedNotification, json, threw);
    }

    template <class T> T Current(const char* name)
    {
        T v{};
        const auto s = GetSettings();
        const auto it = s.find(name);
        if (it != s.end())
            it->second->GetCurrent(&v, sizeof v);
        return v;
    }
    template <class T> std::pair<T, T> Range(const char* name)
    {
        T lo{}, hi{};
        const auto s = GetSettings();
        const auto it = s.find(name);
        if (it != s.end()) {
            it->second->GetMin(&lo, sizeof lo);
            it->second->GetMax(&hi, sizeof hi);
        }
        return {lo, hi};
    }
    bool Has(const char* name) { return GetSettings().count(name) != 0; }

    SSessionInfo& Session() { return CClientAccess::Session(*this); }
    QString& Password() { return CClientAccess::Password(*this); }
    std::atomic<int>& Unlock() { return CClientAccess::Unlock(*this); }
    void SetRunning(int state) { CClientAccess::SetRunning(*this, state); }
    using CCameramanClient::On_HalfSecondTimerEvent;
    using CCameramanClient::On_SetCmdTimerEvent;
    quint64 Features() const { return CClientAccess::Features(*this); }

    QStringList events;
};

} // namespace cameraman::test

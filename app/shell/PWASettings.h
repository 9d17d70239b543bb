#pragma once

// The application's settings, in the platform's settings store under its own organisation and
// application names. Cheap to make: every instance reads the store's current values.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVersionNumber>

class PWASettings : public QObject
{
    Q_OBJECT
public:
    explicit PWASettings(QObject* parent = nullptr);

    bool IsExplanationShowed();
    void SetExplanationShowed();

    // Launch at login as the system has it; the stored flag follows the system. On first run
    // (no flag stored) the application is registered.
    bool GetAutoLaunch();
    // Changes launch at login and returns (and stores) the state the system then reports.
    bool SetAutoLaunch(bool on);

    bool HasMixpanelAllowed();
    bool GetMixpanelAllowed();
    void SetMixpanelAllowed(bool allowed);

    bool GetOstrekSupport();
    void SetOstrekSupport(bool enabled);

    bool GetForcedFullHD();
    void SetForcedFullHD(bool forced);

    void GetReportInfo(QString& name, QString& email, QString& description, bool& attach);
    void SetReportInfo(const QString& name, const QString& email, const QString& description, bool attach);

    QVersionNumber GetSkippedVersion();
    void SetSkippedVersion(const QVersionNumber& version);

    // Milliseconds.
    int GetLatency();
    void SetLatency(int latency);

    QString GetLastUsedCamera();
    void SetLastUsedCamera(const QString& id);

    bool GetRememberPassword();
    void SetRememberPassword(bool remember);

    // Removes every key.
    void Erase();

private:
    QSettings m_Settings;
};

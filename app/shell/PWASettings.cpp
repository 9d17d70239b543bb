/*
 * Maps each setting to one key of a QSettings store and supplies the value to use when a key is
 * missing. Getters read the store directly and setters write to it, with no copy held in members.
 * Launch at login is the exception: the system holds the true state, reached through
 * SetLaunchAtLogin and GetLaunchAtLogin, and the stored flag mirrors it. Its getter may therefore
 * write the flag and even register the application.
 */
#include "PWASettings.h"

#include "LaunchAtLogin.h"
#include "ShellLog.h"
#include "streaming/latency/LatencySetting.h"

namespace {

// These strings are the persisted key names: changing one makes values saved under the old name
// unreachable.
const QString c_ExplanationShowed = QStringLiteral("ExplanationShowed");
const QString c_AutoLaunch = QStringLiteral("AutoLaunch");
const QString c_MixpanelAllowed = QStringLiteral("MixpanelAllowed");
const QString c_OstrekSupport = QStringLiteral("OstrekSupport");
const QString c_ForcedFullHD = QStringLiteral("ForcedFullHD");
const QString c_ReportName = QStringLiteral("ReportName");
const QString c_ReportEmail = QStringLiteral("ReportEmail");
const QString c_ReportDesc = QStringLiteral("ReportDesc");
const QString c_ReportAttach = QStringLiteral("ReportAttach");
const QString c_SkippedVersion = QStringLiteral("SkippedVersion");
const QString c_Latency = QStringLiteral("Latency");
const QString c_LastUsedCamera = QStringLiteral("LastUsedCamera");
const QString c_RememberCameraPassword = QStringLiteral("RememberCameraPassword");

} // namespace

PWASettings::PWASettings(QObject* parent)
    : QObject(parent), m_Settings(QStringLiteral("vendraco"), QStringLiteral("Pyxa Webcam App"))
{
}

bool PWASettings::IsExplanationShowed()
{
    // The key's presence is the answer; its value is not looked at.
    return m_Settings.contains(c_ExplanationShowed);
}

void PWASettings::SetExplanationShowed()
{
    m_Settings.setValue(c_ExplanationShowed, true);
}

bool PWASettings::GetAutoLaunch()
{
    const bool system = GetLaunchAtLogin();
    // A stored flag means this is not the first run, so the application is not registered again.
    // With true stored and the system reporting false, as after the user removed the login item,
    // false is written back and returned.
    if (m_Settings.contains(c_AutoLaunch)) {
        const bool stored = m_Settings.value(c_AutoLaunch).toBool();
        if (stored != system)
            m_Settings.setValue(c_AutoLaunch, system);
        return system;
    }
    if (system) {
        m_Settings.setValue(c_AutoLaunch, true);
        return true;
    }
    // First run: register, and keep what the system made of it rather than assume success.
    return SetAutoLaunch(true);
}

bool PWASettings::SetAutoLaunch(bool on)
{
    SetLaunchAtLogin(on);
    // Read back because SetLaunchAtLogin returns nothing: a refused registration is stored and
    // returned as false.
    const bool state = GetLaunchAtLogin();
    m_Settings.setValue(c_AutoLaunch, state);
    return state;
}

// Tells an unanswered question from a refusal, since GetMixpanelAllowed returns false for both.
bool PWASettings::HasMixpanelAllowed()
{
    return m_Settings.contains(c_MixpanelAllowed);
}

bool PWASettings::GetMixpanelAllowed()
{
    if (!m_Settings.contains(c_MixpanelAllowed))
        return false;
    return m_Settings.value(c_MixpanelAllowed).toBool();
}

void PWASettings::SetMixpanelAllowed(bool allowed)
{
    m_Settings.setValue(c_MixpanelAllowed, allowed);
}

bool PWASettings::GetOstrekSupport()
{
    // A missing key gives an invalid QVariant, which converts to false, so the option is off by
    // default.
    return m_Settings.value(c_OstrekSupport).toBool();
}

void PWASettings::SetOstrekSupport(bool enabled)
{
    m_Settings.setValue(c_OstrekSupport, enabled);
}

bool PWASettings::GetForcedFullHD()
{
    return m_Settings.value(c_ForcedFullHD).toBool();
}

void PWASettings::SetForcedFullHD(bool forced)
{
    m_Settings.setValue(c_ForcedFullHD, forced);
}

void PWASettings::GetReportInfo(QString& name, QString& email, QString& description, bool& attach)
{
    name = m_Settings.value(c_ReportName).toString();
    email = m_Settings.value(c_ReportEmail).toString();
    description = m_Settings.value(c_ReportDesc).toString();
    const QVariant value = m_Settings.value(c_ReportAttach);
    // Attaching is the default: with nothing stored the value is null and yields true, while a
    // stored false stays false.
    attach = value.isNull() ? true : value.toBool();
}

void PWASettings::SetReportInfo(const QString& name, const QString& email, const QString& description,
                                bool attach)
{
    m_Settings.setValue(c_ReportName, name);
    m_Settings.setValue(c_ReportEmail, email);
    m_Settings.setValue(c_ReportDesc, description);
    m_Settings.setValue(c_ReportAttach, attach);
}

QVersionNumber PWASettings::GetSkippedVersion()
{
    // A missing or empty text parses to a null version, which is also what storing a null version
    // reads back as.
    return QVersionNumber::fromString(m_Settings.value(c_SkippedVersion).toString());
}

void PWASettings::SetSkippedVersion(const QVersionNumber& version)
{
    m_Settings.setValue(c_SkippedVersion, version.toString());
}

int PWASettings::GetLatency()
{
    // Presence is tested rather than the value, so a stored 0 is returned as 0 and not replaced by
    // the default.
    if (!m_Settings.contains(c_Latency))
        return streaming::c_DefaultLatencyMs;
    return m_Settings.value(c_Latency).toInt();
}

void PWASettings::SetLatency(int latency)
{
    m_Settings.setValue(c_Latency, latency);
}

QString PWASettings::GetLastUsedCamera()
{
    return m_Settings.value(c_LastUsedCamera).toString();
}

void PWASettings::SetLastUsedCamera(const QString& id)
{
    m_Settings.setValue(c_LastUsedCamera, id);
}

bool PWASettings::GetRememberPassword()
{
    const bool remember = m_Settings.value(c_RememberCameraPassword).toBool();
    shell::Log(QStringLiteral("[%1] %2").arg(QStringLiteral("GetRememberPassword")).arg(remember ? 1 : 0));
    return remember;
}

void PWASettings::SetRememberPassword(bool remember)
{
    m_Settings.setValue(c_RememberCameraPassword, remember);
}

void PWASettings::Erase()
{
    shell::Log(QStringLiteral("[%1] before erase Mixpanel allowed = %2")
                   .arg(QStringLiteral("Erase"), m_Settings.value(c_MixpanelAllowed).toString()));
    // An empty key removes every entry of the current group, here the top level as no group is
    // opened. The AutoLaunch flag goes too, so the next GetAutoLaunch acts as on a first run and
    // registers the application if the system does not have it.
    m_Settings.remove(QString());
    m_Settings.sync();
    shell::Log(QStringLiteral("[%1] before after Mixpanel allowed = %2")
                   .arg(QStringLiteral("Erase"), m_Settings.value(c_MixpanelAllowed).toString()));
}

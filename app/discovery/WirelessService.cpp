/*
 * Turns DNS-SD announcements of three camera families into the shared service data and into texts
 * for the user. The base class connects the browser's signals, looks the service up by name, lets
 * the family's UpdateTxtRecord decode the TXT map into typed fields, and only then emits its own
 * signal, so receivers see decoded data. Each family reads different keys and resets different
 * fields, which decides what survives an update that lacks a key. The text functions at the end
 * work from the activity bits alone and accept a null service.
 */
#include "discovery/WirelessService.h"

namespace wireless {

namespace {
// Keys with an empty value count as absent.
bool Present(const bonjour_v2::TxtMap& txt, const char* key, QString& value)
{
    // The output is overwritten even when the key is absent, so callers may reuse one variable but
    // must not read it after a false result.
    value = txt.value(QString::fromLatin1(key));
    return !value.isEmpty();
}

bool IsTrue(const bonjour_v2::TxtMap& txt, const char* key)
{
    // The match is exact: "True" or "1" counts as false, and so does a missing key.
    return txt.value(QString::fromLatin1(key)) == QLatin1String("true");
}

// Text that is not a decimal number reads as 0.
int32_t ToInt32(const QString& v)
{
    return v.toInt(nullptr, 10);
}
// Covers the full unsigned range: 4294967295 is kept here, while ToInt32 would read it as 0.
uint32_t ToUInt32(const QString& v)
{
    return v.toUInt(nullptr, 10);
}
} // namespace

QString ServiceTypeOf(cameraman::EServiceType type)
{
    switch (type) {
    case cameraman::ePyxa:
        return QStringLiteral("_zr-cameraman._tcp");
    case cameraman::eTallyset:
        return QStringLiteral("_pyxa-tallyset._tcp");
    case cameraman::eOstrek:
        return QStringLiteral("_vdra-cameraman._tcp");
    }
    // Reached only for a value outside the enum; the result is a null string.
    return QString();
}

BaseService::BaseService(const QString& serviceType, cameraman::EServiceType type, QObject* parent)
    : QObject(parent), m_Browser(this), m_ServiceType(serviceType), m_Type(type)
{
    // Registering the type by name lets the signals that carry it be delivered through queued
    // connections.
    qRegisterMetaType<cameraman::EServiceType>("cameraman::EServiceType");
    connect(&m_Browser, &bonjour_v2::CBonjourBrowser::ServiceAdded, this,
            &BaseService::OnBonjourServiceAdded);
    connect(&m_Browser, &bonjour_v2::CBonjourBrowser::ServiceUpdated, this,
            &BaseService::OnBonjourServiceUpdated);
    connect(&m_Browser, &bonjour_v2::CBonjourBrowser::ServiceRemoved, this,
            &BaseService::OnBonjourServiceRemoved);
}

void BaseService::Start()
{
    m_Browser.Start(m_ServiceType);
}

void BaseService::Stop()
{
    m_Browser.Stop();
}

void BaseService::OnBonjourServiceAdded(QString name, QString)
{
    // The browser is asked again by name, and when it has no data for that name the event is
    // dropped without a signal.
    bonjour_v2::SBaseServiceDataP service = m_Browser.GetService(name);
    if (!service)
        return;
    UpdateTxtRecord(service);
    emit ServiceAdded(name, m_Type, service);
}

void BaseService::OnBonjourServiceUpdated(QString name)
{
    bonjour_v2::SBaseServiceDataP service = m_Browser.GetService(name);
    if (!service)
        return;
    UpdateTxtRecord(service);
    emit ServiceUpdated(name, m_Type, service);
}

void BaseService::OnBonjourServiceRemoved(QString name)
{
    // Only the name and family go out, so receivers have to find their own entry by these two.
    emit ServiceRemoved(name, m_Type);
}

// Pyxa

CWirelessPyxaService::CWirelessPyxaService(QObject* parent)
    : BaseService(ServiceTypeOf(cameraman::ePyxa), cameraman::ePyxa, parent)
{
}

void CWirelessPyxaService::UpdateTxtRecord(bonjour_v2::SBaseServiceDataP s)
{
    const bonjour_v2::TxtMap& txt = s->m_Txt;
    QString v;
    // The activity bits are OR-ed in one by one below, so they must start from zero or a finished
    // recording would stay set. Charge, serial number, model, power and custom name are not reset:
    // they keep their last value when the key is missing.
    s->m_Activity = 0;
    s->m_CapabilityFlag = 0;
    // Bit 10 of the decimal number is the flag: "1024" gives 1, "1023" gives 0.
    if (Present(txt, "features", v))
        s->m_CapabilityFlag = (v.toULongLong(nullptr, 10) >> 10) & 1;
    if (Present(txt, "serial_number", v)) {
        s->m_SerialNumber = v;
        // The model code is characters 2 to 4 counted from zero, so at least five characters are
        // needed: "XX002" gives model 1. A shorter serial number or an unlisted code leaves the
        // model as it was.
        if (v.size() > 4) {
            const QString code = v.mid(2, 3);
            if (code == QLatin1String("001"))
                s->m_Model = 0;
            else if (code == QLatin1String("002"))
                s->m_Model = 1;
            else if (code == QLatin1String("004"))
                s->m_Model = 2;
            else if (code == QLatin1String("200"))
                s->m_Model = 3;
        }
    }
    if (IsTrue(txt, "recording"))
        s->m_Activity |= c_ActivityRecording;
    if (IsTrue(txt, "streaming"))
        s->m_Activity |= c_ActivityStreaming;
    if (IsTrue(txt, "ndi_mode"))
        s->m_Activity |= c_ActivityNdi;
    // A number, not a boolean: "1" does not count as studio mode, "2" and above do.
    if (Present(txt, "studio_mode", v) && ToInt32(v) >= 2)
        s->m_Activity |= c_ActivityStudio;
    if (IsTrue(txt, "wireless_webcam_mode"))
        s->m_Activity |= c_ActivityWirelessWebcam;
    if (IsTrue(txt, "uvc_mode"))
        s->m_Activity |= c_ActivityWiredWebcam;
    if (IsTrue(txt, "tallyset_mode"))
        s->m_Activity |= c_ActivityTallyset;
    if (IsTrue(txt, "srt_mode"))
        s->m_Activity |= c_ActivitySrt;
    if (Present(txt, "camera_charge", v))
        s->m_Charge = ToInt32(v);
    // Both bits 1 and 2 must be set: 6 and 7 mean external power, 2 or 4 alone do not.
    if (Present(txt, "power_status", v))
        s->m_ExternalPower = (ToInt32(v) & 6) == 6;
    // Assigned without a presence test, so a missing key clears the protection flag.
    s->m_PasswordProtected = IsTrue(txt, "password_protected");
    if (Present(txt, "camera_name", v))
        s->m_CustomName = v;
}

// Tallyset

CWirelessTallysetService::CWirelessTallysetService(QObject* parent)
    : BaseService(ServiceTypeOf(cameraman::eTallyset), cameraman::eTallyset, parent)
{
}

void CWirelessTallysetService::UpdateTxtRecord(bonjour_v2::SBaseServiceDataP s)
{
    const bonjour_v2::TxtMap& txt = s->m_Txt;
    QString v;
    // Without the key the earlier bits stay, unlike the Pyxa decoding, which starts from zero.
    if (Present(txt, "activity", v))
        s->m_Activity = ToUInt32(v); // the camera announces the bits directly
    if (Present(txt, "tallyset_id", v))
        s->m_Id = v;
    s->m_Model = 4;
    if (Present(txt, "camera_charge", v))
        s->m_Charge = int32_t(ToUInt32(v));
    // The flag is bit 1: "2" and "3" give 1, "1" and "4" give 0. A missing key keeps the previous
    // flag.
    if (Present(txt, "enc_type", v))
        s->m_CapabilityFlag = (ToUInt32(v) >> 1) & 1;
    s->m_PasswordProtected = IsTrue(txt, "password_protected");
    if (Present(txt, "tallyset_name", v))
        s->m_CustomName = v;
}

// Ostrek

CWirelessOstrekService::CWirelessOstrekService(QObject* parent)
    : BaseService(ServiceTypeOf(cameraman::eOstrek), cameraman::eOstrek, parent)
{
}

void CWirelessOstrekService::UpdateTxtRecord(bonjour_v2::SBaseServiceDataP s)
{
    const bonjour_v2::TxtMap& txt = s->m_Txt;
    QString v;
    if (Present(txt, "battery_level", v))
        s->m_Charge = ToInt32(v);
    // This family announces a single busy state, stored as streaming so that IsBusy() reports it.
    // The comparison ignores case, unlike IsTrue; other non-empty text clears the activity, and a
    // missing key leaves it alone.
    if (Present(txt, "busy", v))
        s->m_Activity = v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
                            ? ActivityFlags(c_ActivityStreaming)
                            : 0u;
    if (Present(txt, "broadcaster_id", v))
        s->m_Id = v;
    s->m_Model = 5;
    if (Present(txt, "enc_type", v))
        s->m_CapabilityFlag = (ToUInt32(v) >> 1) & 1;
    if (Present(txt, "power_status", v))
        s->m_ExternalPower = (ToInt32(v) & 6) == 6;
    s->m_PasswordProtected = IsTrue(txt, "password_protected");
    if (Present(txt, "broadcaster_name", v))
        s->m_CustomName = v;
}

// Texts

QString GetActivityText(const bonjour_v2::SBaseServiceDataP& service)
{
    // A null service is treated as having no activity and reads "Ready".
    const ActivityFlags a = service ? service->m_Activity : 0;
    static const std::pair<ActivityFlags, const char*> c_Texts[] = {
        {c_ActivityRecording, "Recording"},
        {c_ActivityStreaming, "Streaming"},
        {c_ActivityStudio, "Studio Mode"},
        {c_ActivityNdi, "NDI Mode"},
        {c_ActivityWiredWebcam, "Wired Webcam Mode"},
        {c_ActivityWirelessWebcam, "Wireless Webcam"},
        {c_ActivityTallyset, "Tallyset"},
        {c_ActivitySrt, "SRT Mode"},
    };
    QString text = QStringLiteral("Ready");
    // There is no early exit, so the last matching row wins and the table order is the priority,
    // lowest first: recording with NDI (0x05) gives "NDI Mode". Reordering the rows changes what
    // users see.
    for (const auto& t : c_Texts)
        if (a & t.first)
            text = QString::fromLatin1(t.second);
    return text;
}

QString GetInterruptionText(const bonjour_v2::SBaseServiceDataP& service)
{
    const ActivityFlags a = service ? service->m_Activity : 0;
    // Each row pairs the name of the mode with the wording for what would be interrupted, since
    // the sentence below uses both.
    static const struct
    {
        ActivityFlags bit;
        const char* activity;
        const char* session;
    } c_Names[] = {
        {c_ActivityRecording, "Recording", "Recording"},
        {c_ActivityStreaming, "Streaming", "Streaming"},
        {c_ActivityStudio, "Studio Mode", "Studio Mode session"},
        {c_ActivityNdi, "NDI Mode", "NDI session"},
    };
    QString activity, session;
    // The last match wins here too, so a later row overrides an earlier one.
    for (const auto& n : c_Names) {
        if (a & n.bit) {
            activity = QString::fromLatin1(n.activity);
            session = QString::fromLatin1(n.session);
        }
    }
    // The webcam and Tallyset cases have sentences of their own and return at once, overriding
    // whatever the loop found. Their order matters: with wired and wireless both set, the wired
    // question is shown.
    if (a & c_ActivityWiredWebcam)
        return QStringLiteral(
            "This Pyxa is currently in Wired Webcam Mode.  Would you like to switch to Wireless?");
    if (a & c_ActivityWirelessWebcam)
        return QStringLiteral(
            "Connecting to the Pyxa Webcam App will interrupt another active Webcam session");
    if (a & c_ActivityTallyset)
        return QStringLiteral(
            "Connecting to the Pyxa Webcam App will interrupt the Pyxa Tallyset connection");
    // Checked last, so SRT replaces the names from the table but gives way to the webcam and
    // Tallyset sentences above.
    if (a & c_ActivitySrt) {
        activity = QStringLiteral("SRT Mode");
        session = QStringLiteral("SRT session");
    }
    // For recording with SRT (0x81) the text names "SRT Mode" as the activity and "SRT session" as
    // what is interrupted.
    return QStringLiteral("%1 is ON,  starting Wireless Webcam will interrupt the current %2.")
        .arg(activity, session);
}

} // namespace wireless

/*
 * Registers one DNS-SD service whose TXT record is built from an editable list of keys, and turns
 * the daemon's answers into Qt signals. Changes to the keys stay local until Announce or UpdateTxt
 * packs them into a record and sends it. A non-null m_pRef means that a registration is held; a
 * notifier watches its socket and lets the library process each answer, which ends in
 * RegisterReply and so in Announced or Failed. Withdraw drops the notifier and the registration,
 * after which Announce can start anew.
 */
#include "camera_sim/announce/SimAnnouncer.h"

#include <dnssd/Backend.h>

#include <QSocketNotifier>

#include <arpa/inet.h>

#include <algorithm>

namespace camera_sim {

namespace {
// Identifiers derived from the name, so that a camera keeps its id across runs.
std::string IdFor(const std::string& name)
{
    // This is the 32-bit FNV-1a hash; the unsigned product wraps by design. An empty name leaves
    // the start value, which prints as 811C9DC5.
    uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    char buf[16];
    snprintf(buf, sizeof(buf), "%08X", h);
    return buf;
}
} // namespace

CSimAnnouncer::CSimAnnouncer(int family, const std::string& name, uint16_t port, QObject* parent)
    : QObject(parent), m_Family(family), m_Name(name), m_Port(port), m_Txt(DefaultTxt(family, name))
{
}

CSimAnnouncer::~CSimAnnouncer()
{
    Withdraw();
}

bool CSimAnnouncer::ParseFamily(const std::string& text, int& family)
{
    // The position in this table is the family number that ServiceType and DefaultTxt switch on,
    // so the order must not change. Matching is case-sensitive, and family stays untouched when
    // nothing matches.
    const char* const names[] = {"pyxa", "tallyset", "ostrek"};
    for (int i = 0; i < 3; ++i) {
        if (text == names[i]) {
            family = i;
            return true;
        }
    }
    return false;
}

std::string CSimAnnouncer::ServiceType(int family)
{
    // Family 0 has no case of its own: it shares the default with every number other than 1 and 2.
    // DefaultTxt does the same, so type and keys stay in step.
    switch (family) {
    case 1:
        return "_pyxa-tallyset._tcp";
    case 2:
        return "_vdra-cameraman._tcp";
    default:
        return "_zr-cameraman._tcp";
    }
}

CSimAnnouncer::TxtItems CSimAnnouncer::DefaultTxt(int family, const std::string& name)
{
    switch (family) {
    case 1:
        return {{"tallyset_name", name}, {"tallyset_id", IdFor(name)},
                {"activity", "0"},       {"camera_charge", "100"},
                {"enc_type", "2"},       {"password_protected", "false"}};
    case 2:
        return {{"broadcaster_name", name},
                {"broadcaster_id", IdFor(name)},
                {"busy", "false"},
                {"battery_level", "100"},
                {"enc_type", "2"},
                {"power_status", "6"},
                {"password_protected", "false"}};
    default:
        return {{"camera_name", name},  {"serial_number", "PX200A0001"},
                {"features", "1024"},   {"recording", "false"},
                {"streaming", "false"}, {"ndi_mode", "false"},
                {"studio_mode", "0"},   {"wireless_webcam_mode", "false"},
                {"uvc_mode", "false"},  {"tallyset_mode", "false"},
                {"srt_mode", "false"},  {"camera_charge", "100"},
                {"power_status", "6"},  {"password_protected", "false"}};
    }
}

void CSimAnnouncer::SetTxt(const std::string& key, const std::string& value)
{
    // An existing key keeps its place in the list and only its value changes, so a key set twice
    // is not announced twice.
    auto it = std::find_if(m_Txt.begin(), m_Txt.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != m_Txt.end())
        it->second = value;
    else
        m_Txt.emplace_back(key, value);
}

void CSimAnnouncer::RemoveTxt(const std::string& key)
{
    // Removing a key that is not in the list changes nothing.
    m_Txt.erase(std::remove_if(m_Txt.begin(), m_Txt.end(), [&](const auto& kv) { return kv.first == key; }),
                m_Txt.end());
}

std::vector<uint8_t> CSimAnnouncer::Record() const
{
    std::vector<std::string> items;
    for (const auto& kv : m_Txt)
        items.push_back(kv.first + "=" + kv.second);
    return dnssd::MakeTxtRecord(items);
}

bool CSimAnnouncer::Announce(QString* error)
{
    // A repeated call succeeds without sending anything; keys changed since the first call go out
    // through UpdateTxt.
    if (m_pRef)
        return true;
    const std::vector<uint8_t> txt = Record();
    const std::string type = ServiceType(m_Family);
    // The API takes the port in network byte order, hence htons. The null domain and host leave
    // both to the daemon's defaults, and `this` comes back as the context of RegisterReply.
    DNSServiceErrorType err = DNSServiceRegister(
        &m_pRef, 0, kDNSServiceInterfaceIndexAny, m_Name.c_str(), type.c_str(), nullptr, nullptr,
        htons(m_Port), uint16_t(txt.size()), txt.data(), &CSimAnnouncer::RegisterReply, this);
    if (err != kDNSServiceErr_NoError) {
        // After a refusal the reference must read as null, because IsAnnounced, UpdateTxt and
        // Withdraw judge by it alone.
        m_pRef = nullptr;
        if (error)
            *error = QStringLiteral("DNS-SD registration failed: ") + ErrorText(err);
        return false;
    }
    // The reply is delivered only when someone reads this socket, so without the notifier neither
    // Announced nor Failed would follow.
    m_pNotifier = new QSocketNotifier(DNSServiceRefSockFD(m_pRef), QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &CSimAnnouncer::SocketReadyRead);
    return true;
}

QString CSimAnnouncer::ErrorText(int error)
{
    switch (error) {
    case kDNSServiceErr_ServiceNotRunning:
        return QStringLiteral("the DNS-SD daemon (avahi-daemon) is not running");
    case kDNSServiceErr_NameConflict:
        return QStringLiteral("another service has this name");
    case kDNSServiceErr_BadParam:
        return QStringLiteral("the name or a TXT key is not valid");
    default:
        return QStringLiteral("error %1").arg(error);
    }
}

bool CSimAnnouncer::UpdateTxt(QString* error)
{
    // Without a registration there is no record to update, and Announce already sends the current
    // keys.
    if (!m_pRef)
        return Announce(error);
    const std::vector<uint8_t> txt = Record();
    // A null record reference addresses the service's own TXT record, the one that
    // DNSServiceRegister created.
    DNSServiceErrorType err = DNSServiceUpdateRecord(m_pRef, nullptr, 0, uint16_t(txt.size()), txt.data(), 0);
    if (err != kDNSServiceErr_NoError) {
        if (error)
            *error = QStringLiteral("TXT update failed: %1").arg(err);
        return false;
    }
    return true;
}

void CSimAnnouncer::Withdraw()
{
    if (m_pNotifier) {
        // The notifier has to stop before the reference is released, since releasing it closes the
        // watched socket. deleteLater keeps the notifier alive when this call comes from a slot
        // that its own signal led to.
        m_pNotifier->setEnabled(false);
        m_pNotifier->deleteLater();
        m_pNotifier = nullptr;
    }
    if (m_pRef) {
        DNSServiceRefDeallocate(m_pRef);
        m_pRef = nullptr;
    }
}

void CSimAnnouncer::SocketReadyRead()
{
    if (!m_pRef)
        return;
    // This call blocks when there is nothing to read, so it belongs behind the socket's read
    // notification. It calls RegisterReply before it returns.
    DNSServiceErrorType err = DNSServiceProcessResult(m_pRef);
    if (err != kDNSServiceErr_NoError)
        emit Failed(err);
}

void DNSSD_API CSimAnnouncer::RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode,
                                            const char* name, const char*, const char*, void* context)
{
    auto* self = static_cast<CSimAnnouncer*>(context);
    if (errorCode != kDNSServiceErr_NoError)
        emit self->Failed(errorCode);
    else
        emit self->Announced(QString::fromUtf8(name ? name : ""));
}

} // namespace camera_sim

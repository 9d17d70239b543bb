#pragma once

#include <dns_sd.h>

#include <QObject>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace camera_sim {

// The simulated camera's DNS-SD announcement: one service of a camera family with the family's
// TXT keys, registered through the dns_sd layer (the Avahi daemon, or the scripted network in
// tests). Lives on the thread of its event loop.
class CSimAnnouncer : public QObject
{
    Q_OBJECT
public:
    using TxtItems = std::vector<std::pair<std::string, std::string>>;

    // family: 0 Pyxa, 1 Tallyset, 2 Ostrek
    CSimAnnouncer(int family, const std::string& name, uint16_t port, QObject* parent = nullptr);
    ~CSimAnnouncer() override;

    // "pyxa", "tallyset", "ostrek" -> 0, 1, 2; false for anything else.
    static bool ParseFamily(const std::string& text, int& family);
    static std::string ServiceType(int family);
    // The keys a camera of the family announces, with values of an idle camera.
    static TxtItems DefaultTxt(int family, const std::string& name);

    // Sets (or adds) a key; takes effect with the next Announce or UpdateTxt.
    void SetTxt(const std::string& key, const std::string& value);
    void RemoveTxt(const std::string& key);
    const TxtItems& Txt() const { return m_Txt; }

    // Starts the announcement; the outcome arrives as Announced or Failed.
    bool Announce(QString* error = nullptr);
    // Sends the current TXT keys to the network.
    bool UpdateTxt(QString* error = nullptr);
    // Withdraws the announcement (a goodbye on the network).
    void Withdraw();

    // Why DNS-SD refused, in words.
    static QString ErrorText(int error);

    bool IsAnnounced() const { return m_pRef != nullptr; }
    const std::string& Name() const { return m_Name; }
    uint16_t Port() const { return m_Port; }
    void SetPort(uint16_t port) { m_Port = port; }

signals:
    void Announced(QString registeredName);
    void Failed(int error);

private slots:
    void SocketReadyRead();

private:
    static void DNSSD_API RegisterReply(DNSServiceRef ref, DNSServiceFlags flags,
                                        DNSServiceErrorType errorCode, const char* name, const char* type,
                                        const char* domain, void* context);
    std::vector<uint8_t> Record() const;

    int m_Family;
    std::string m_Name;
    uint16_t m_Port;
    TxtItems m_Txt;
    DNSServiceRef m_pRef = nullptr;
    QSocketNotifier* m_pNotifier = nullptr;
};

} // namespace camera_sim

#pragma once

#include "discovery/ServiceType.h"

#include <QHostAddress>
#include <QMap>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

#include <cstdint>

// What a network camera is busy with, as announced.
using ActivityFlags = uint32_t;
enum : ActivityFlags
{
    c_ActivityRecording = 0x01,
    c_ActivityStreaming = 0x02,
    c_ActivityNdi = 0x04,
    c_ActivityStudio = 0x08,
    c_ActivityWirelessWebcam = 0x10,
    c_ActivityWiredWebcam = 0x20,
    c_ActivityTallyset = 0x40,
    c_ActivitySrt = 0x80,
    c_ActivityBusyMask = 0x0B, // recording, streaming or studio mode
};

namespace bonjour_v2 {

using TxtMap = QMap<QString, QString>;

class IService
{
public:
    // Recording, streaming or studio mode: the camera may not be connected.
    virtual bool IsBusy() const = 0;
    virtual void SwapTxt(TxtMap& txt) = 0;

protected:
    ~IService() = default;
};

// The announced state of one network camera, shared by everyone who shows or connects it.
// Used on the main thread only.
struct SBaseServiceData final : public IService
{
    // Model of a camera whose announcement names none we know.
    static constexpr int32_t c_ModelUnknown = 6;

    QString m_Id;         // "tallyset_id" / "broadcaster_id"; empty for Pyxa
    QString m_Name;       // DNS-SD instance name: the camera's identifier
    QString m_CustomName; // display name from the TXT record
    QString m_ServiceType;
    QString m_Domain;
    uint32_t m_InterfaceIndex = 0;
    QString m_HostName;
    QString m_FullName;
    QHostAddress m_CameraAddress;
    QHostAddress m_LocalAddress; // this host's address on the camera's subnet
    uint16_t m_Port = 0;
    uint8_t m_CapabilityFlag = 0;
    int32_t m_Charge = 0;
    uint16_t m_AnnouncementCount = 0;
    ActivityFlags m_Activity = 0;
    bool m_PasswordProtected = false;
    QString m_SerialNumber;
    int32_t m_Model = c_ModelUnknown; // DeviceType
    bool m_ExternalPower = false;
    TxtMap m_Txt;

    bool IsBusy() const override { return (m_Activity & c_ActivityBusyMask) != 0; }
    void SwapTxt(TxtMap& txt) override { m_Txt.swap(txt); }
    uint8_t GetCapabilityFlag() const { return m_CapabilityFlag; }
};

using SBaseServiceDataP = QSharedPointer<SBaseServiceData>;

} // namespace bonjour_v2

Q_DECLARE_METATYPE(bonjour_v2::SBaseServiceDataP)
Q_DECLARE_METATYPE(cameraman::EServiceType)

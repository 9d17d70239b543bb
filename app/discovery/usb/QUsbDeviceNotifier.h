#pragma once

#include "discovery/usb/UVCDevice.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

Q_DECLARE_METATYPE(std::shared_ptr<UVC::Device>)

// How the notification thread hands devices to the notifier.
class UsbDeviceObserver
{
public:
    virtual ~UsbDeviceObserver() = default;
    virtual void OnDeviceAdded(const std::string& keyName, int deviceKind,
                               const std::shared_ptr<UVC::Device>& device) = 0;
    virtual void OnDeviceRemoved(const std::string& keyName) = 0;
};

struct UsbNotificationContext;

// Watches the USB bus for the maker's cameras on a thread of its own that runs a run loop with
// the matching and termination notifications. Cameras present at Start are announced too. The
// signals are emitted on that thread; receivers on the main thread get them queued.
class QUsbDeviceNotifier : public QObject, public UsbDeviceObserver
{
    Q_OBJECT
public:
    static const uint16_t c_FirstVendorId;
    static const uint16_t c_SecondVendorId;

    QUsbDeviceNotifier();
    ~QUsbDeviceNotifier() override;

    // Starts watching; a second call does nothing.
    void Start();

    void OnDeviceAdded(const std::string& keyName, int deviceKind,
                       const std::shared_ptr<UVC::Device>& device) override;
    void OnDeviceRemoved(const std::string& keyName) override;

    // "Web Cam 2" -> "peb-Cam-2": the first character becomes 'p', blanks become '-'.
    static std::string KeyName(const std::string& registryName);
    // The camera list's icon number for a vendor and product.
    static int DeviceKind(uint16_t vendor, uint16_t product);
    static bool ReadsControls(int deviceKind) { return deviceKind != 2; }

signals:
    void UsbDeviceAdded(const QString& keyName, int deviceKind, const std::shared_ptr<UVC::Device>& device);
    void UsbDeviceRemoved(const QString& keyName);

private:
    std::unique_ptr<UsbNotificationContext> m_pContext;
    std::map<std::string, std::shared_ptr<UVC::Device>> m_Devices; // notification thread only while it runs
};

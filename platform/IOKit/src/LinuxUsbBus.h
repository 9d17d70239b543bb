// The real USB bus: udev for devices and hot-plug, libusb for descriptors and transfers, and the
// kernel UVC driver (its controls and raw query) when that driver holds the video control interface.
#pragma once

#include "UvcV4l2Controls.h"

#include <IOKit/usb/UsbBus.h>

#include <linux/uvcvideo.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

struct libusb_device_handle;
struct udev;
struct udev_device;
struct udev_monitor;

namespace iokit::linux_usb {

// Turns a class request to an interface into the driver's control query; false when the
// request is not one (standard or vendor request, wrong recipient, mismatched direction).
bool ToUvcQuery(const IOUSBDevRequest& request, uvc_xu_control_query& query);
// Sysfs folder of one interface of a device ("1-2" -> "1-2:1.0").
std::string InterfaceDir(const std::string& devicePath, const std::string& sysName, int configuration,
                         int interfaceNumber);
// Name of the driver bound to an interface folder, empty when none.
std::string BoundDriver(const std::string& interfaceDir);
// Device node of the lowest-numbered video node under an interface folder, empty when none.
std::string FindVideoNode(const std::string& interfaceDir);
IOReturn FromErrno(int error);
IOReturn FromLibusb(int error);
// The index-th configuration descriptor inside the bytes of a sysfs "descriptors" file.
bool ConfigFromSysfsDescriptors(const std::vector<uint8_t>& file, uint8_t index, std::vector<uint8_t>& out);

using VideoNodeOpener = std::function<std::unique_ptr<IVideoNode>(const std::string& path, int& error)>;

class LinuxUsbDevice : public IUsbDevice
{
public:
    LinuxUsbDevice(std::string sysPath, std::string sysName, int busNumber, int address, std::string name,
                   uint16_t vendor, uint16_t product);
    ~LinuxUsbDevice() override;

    std::string Name() const override { return m_name; }
    uint16_t VendorId() const override { return m_vendor; }
    uint16_t ProductId() const override { return m_product; }
    uint64_t EntryId() const override { return m_entryId; }

    IOReturn GetNumberOfConfigurations(uint8_t& count) override;
    IOReturn GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& bytes) override;
    IOReturn SetConfiguration(uint8_t value) override;
    IOReturn ControlRequest(uint8_t interfaceNumber, IOUSBDevRequest& request) override;

    const std::string& SysPath() const { return m_sysPath; }
    void MarkGone() { m_gone = true; }
    // Test hook: how the kernel driver's video node is opened (OpenVideoNode by default).
    void SetVideoNodeOpener(VideoNodeOpener opener);

private:
    int ActiveConfiguration() const;
    IOReturn Handle(libusb_device_handle*& handle);
    // Kind of a unit of a video control interface in the active configuration.
    EUvcUnit UnitKind(int configuration, uint8_t interfaceNumber, uint8_t unit);
    IOReturn DriverRequest(const std::string& interfaceDir, EUvcUnit unit, uvc_xu_control_query& query);

    const std::string m_sysPath;
    const std::string m_sysName;
    const int m_busNumber;
    const int m_address;
    const std::string m_name;
    const uint16_t m_vendor;
    const uint16_t m_product;
    const uint64_t m_entryId;
    std::atomic<bool> m_gone{false};

    std::mutex m_mutex;
    libusb_device_handle* m_handle = nullptr;
    VideoNodeOpener m_openNode = OpenVideoNode;
    // Units of each (configuration value, interface) asked about so far.
    std::map<std::pair<int, uint8_t>, std::map<uint8_t, EUvcUnit>> m_units;
};

class LinuxUsbBus : public IUsbBus
{
public:
    LinuxUsbBus();
    ~LinuxUsbBus() override;

    std::vector<IUsbDeviceP> Subscribe(IListener* listener) override;
    void Unsubscribe(IListener* listener) override;

private:
    void StartLocked();
    void Run();
    void Handle(udev_device* device);
    static std::shared_ptr<LinuxUsbDevice> MakeDevice(udev_device* device);

    std::mutex m_mutex; // devices and listeners; held while listeners are called
    std::map<std::string, std::shared_ptr<LinuxUsbDevice>> m_devices;
    std::vector<IListener*> m_listeners;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    int m_stopFd = -1;
    std::thread m_thread;
    bool m_started = false;
};

} // namespace iokit::linux_usb

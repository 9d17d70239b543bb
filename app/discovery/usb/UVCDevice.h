#pragma once

#include "discovery/ICameraDevice.h"

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <cstdint>
#include <string>

namespace UVC {

// A camera of the maker plugged in by USB. Its controls are the units of the video control
// interface, driven by USB Video Class requests. Built on the USB watcher's thread, used on the
// main thread afterwards.
class Device : public ICameraDevice
{
    Q_OBJECT
public:
    class Control : public ICameraDevice::IControl
    {
    public:
        Control(std::string name, int32_t type, ControlId id, IObserver* observer, Device* device,
                uint8_t selector, uint8_t unitId);
        ~Control() override = default;
        void Refresh() override;
        bool Request(int op, void* data, int size) override;

        uint8_t Selector() const { return m_Selector; }
        uint8_t UnitId() const { return m_UnitId; }

    protected:
        bool Send(int op, void* data, int size, uint8_t selector, uint8_t unitId) const;

        Device* m_pDevice; // not owned; outlives the use of its controls
        uint8_t m_Selector;
        uint8_t m_UnitId;
    };

    // The terminal's exposure mode combined with the maker's extension flag: the value 4 is
    // held by the camera as terminal mode 1 plus the flag.
    class AutoExposureModControl : public Control
    {
    public:
        using Control::Control;
        bool Request(int op, void* data, int size) override;
        void AttachExtension(uint8_t selector, uint8_t unitId);
        uint8_t ExtensionSelector() const { return m_ExtensionSelector; }
        uint8_t ExtensionUnitId() const { return m_ExtensionUnitId; }

    private:
        uint8_t m_ExtensionSelector = 0;
        uint8_t m_ExtensionUnitId = 0;
    };

    // The terminal's focus auto combined with the maker's extension flag: the value 2 is held
    // by the camera as terminal focus auto 0 plus the flag.
    class AutoFocusControl : public Control
    {
    public:
        using Control::Control;
        bool Request(int op, void* data, int size) override;
        void AttachExtension(uint8_t selector, uint8_t unitId);
        uint8_t ExtensionSelector() const { return m_ExtensionSelector; }
        uint8_t ExtensionUnitId() const { return m_ExtensionUnitId; }

    private:
        uint8_t m_ExtensionSelector = 0;
        uint8_t m_ExtensionUnitId = 0;
    };

    // Throws std::runtime_error "Can't connect to USB device" when the camera cannot be opened.
    Device(io_service_t service, bool readControls);
    ~Device() override;

    bool Open();
    bool updateControls() override;
    bool FindUnits(const IOUSBConfigurationDescriptor* config);
    bool AddCameraTerminalControls(uint32_t controls, uint8_t unitId);
    bool AddProcessingUnitControls(uint32_t controls, uint8_t unitId);
    bool AddExtensionUnitControls(uint8_t controls, uint8_t unitId);
    static bool SendClassRequest(uint8_t request, void* data, int length, uint8_t selector, uint8_t unitId,
                                 uint8_t interfaceNumber, IOUSBInterfaceInterface300** controlInterface);

    uint8_t CameraTerminalId() const { return m_CameraTerminalId; }
    uint8_t ProcessingUnitId() const { return m_ProcessingUnitId; }
    uint8_t ExtensionUnitId() const { return m_ExtensionUnitId; }
    uint8_t InterfaceNumber() const { return m_InterfaceNumber; }

private:
    void ReleaseInterfaces();

    uint8_t m_CameraTerminalId = 0;
    uint8_t m_ProcessingUnitId = 0;
    uint8_t m_ExtensionUnitId = 0;
    uint8_t m_InterfaceNumber = 0;
    bool m_ReadControls;
    IOUSBDeviceInterface300** m_DeviceInterface = nullptr;
    IOUSBInterfaceInterface300** m_ControlInterface = nullptr;
};

// USB Video Class request code of a request operation; -1 for an operation above 7.
int RequestCode(int op);

} // namespace UVC

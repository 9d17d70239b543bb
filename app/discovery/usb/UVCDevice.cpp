/*
 * Opens a USB camera through IOKit, turns the units in its configuration descriptor into control
 * objects and carries their requests to the device. The constructor calls Open, whose FindUnits
 * lets the descriptor walk report each unit to UnitBuilder, and that fills m_Controls through the
 * Add methods. Later a control's Request goes through Send to SendClassRequest on the control
 * interface found by the constructor. Exposure mode and auto focus may be spread over two units,
 * so their classes combine two requests into one value, provided the camera terminal was added
 * before the extension unit.
 */
#include "discovery/usb/UVCDevice.h"

#include "discovery/usb/UVCControlTables.h"
#include "discovery/usb/UvcDescriptorWalk.h"

#include "base/FmtTxt.h"
#include "base/utils_CWLogManager.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace UVC {

namespace {

const char* const c_CantConnect = "Can't connect to USB device";

// Indexed by the op number that callers pass, so the order is part of the interface. It is not
// numeric: op 3 gives 0x84, but op 4 gives 0x87.
constexpr uint8_t c_RequestCodes[] = {0x81, 0x82, 0x83, 0x84, 0x87, 0x85, 0x86, 0x01};
constexpr int c_SetCurrent = 7;
constexpr int c_GetResolution = 3;

// These must equal the selectors of bits 5 and 6 in c_ExtensionUnitTable: the two composite
// controls compare against them to see whether an extension is attached.
constexpr uint8_t c_ExposureExtensionSelector = 6;
constexpr uint8_t c_FocusExtensionSelector = 7;

template <class... A> void Log(const char* format, const A&... args)
{
    base::CFmtTxt<> text(format);
    (text.Arg(args), ...);
    base::LogRecord(text, logrec_info);
}

// Adds the walk's findings to the device in descriptor order.
class UnitBuilder : public IUnitVisitor
{
public:
    UnitBuilder(Device& device, uint8_t& ct, uint8_t& pu, uint8_t& xu)
        : m_Device(device), m_Ct(ct), m_Pu(pu), m_Xu(xu)
    {
    }
    void OnCameraTerminal(uint8_t id, uint32_t controls) override
    {
        // With several units of a kind the last id is kept here, while each control keeps the id
        // of the unit that announced it.
        m_Ct = id;
        // The |= form calls the Add method even when changed is already true; a short-circuiting
        // || would skip the later units.
        changed |= m_Device.AddCameraTerminalControls(controls, id);
    }
    void OnProcessingUnit(uint8_t id, uint32_t controls) override
    {
        m_Pu = id;
        changed |= m_Device.AddProcessingUnitControls(controls, id);
    }
    void OnExtensionUnit(uint8_t id, uint8_t controls) override
    {
        m_Xu = id;
        changed |= m_Device.AddExtensionUnitControls(controls, id);
    }
    void OnForeignExtensionUnit(uint8_t, const Guid& g) override
    {
        // The first three groups of the GUID are stored low byte first, so bytes 01 02 03 04 print
        // as 4030201. The unit is only printed; no control or id comes from it.
        std::printf("NG %x %x %x ", unsigned(g[0] | g[1] << 8 | g[2] << 16 | unsigned(g[3]) << 24),
                    unsigned(g[4] | g[5] << 8), unsigned(g[6] | g[7] << 8));
        for (int i = 8; i < 16; ++i)
            std::printf("%x ", unsigned(g[i]));
        std::printf("\n");
        std::fflush(stdout);
    }

    bool changed = false;

private:
    Device& m_Device;
    uint8_t& m_Ct;
    uint8_t& m_Pu;
    uint8_t& m_Xu;
};

void Say(const std::string& line)
{
    std::cout << line << std::endl;
}

} // namespace

// The int result leaves room for -1, which callers test before narrowing to a byte. Op 7 gives
// 0x01, op 8 gives -1.
int RequestCode(int op)
{
    return op >= 0 && op <= c_SetCurrent ? c_RequestCodes[op] : -1;
}

// The device owns its controls and each control points back with a plain pointer, so a control
// kept longer than its device must not send requests.
Device::Control::Control(std::string name, int32_t type, ControlId id, IObserver* observer, Device* device,
                         uint8_t selector, uint8_t unitId)
    : IControl(std::move(name), type, id), m_pDevice(device), m_Selector(selector), m_UnitId(unitId)
{
    SetObserver(observer);
}

void Device::Control::Refresh()
{
    if (m_pObserver)
        m_pObserver->OnControlUpdated();
}

// Selector and unit are parameters so that the composite controls can reach the extension unit as
// well as their own. The interface is read from the device at each call, because the constructor
// finds it after the controls are built.
bool Device::Control::Send(int op, void* data, int size, uint8_t selector, uint8_t unitId) const
{
    const int code = RequestCode(op);
    if (code < 0)
        return false;
    return SendClassRequest(static_cast<uint8_t>(code), data, size, selector, unitId,
                            m_pDevice->m_InterfaceNumber, m_pDevice->m_ControlInterface);
}

bool Device::Control::Request(int op, void* data, int size)
{
    if (RequestCode(op) < 0)
        return false;
    return Send(op, data, size, m_Selector, m_UnitId);
}

void Device::AutoExposureModControl::AttachExtension(uint8_t selector, uint8_t unitId)
{
    m_ExtensionSelector = selector;
    m_ExtensionUnitId = unitId;
}

// Mode 4 exists for the caller alone: on the wire it is 1 at the terminal plus 1 at the extension.
// Setting 4 sends extension 1 and terminal 1 and leaves 4 in the buffer; setting 2 sends 0 and 2.
// On reads the replies overwrite both bytes, and 1 with 1 is reported as 4. Without an extension
// the value passes through unchanged.
bool Device::AutoExposureModControl::Request(int op, void* data, int size)
{
    if (RequestCode(op) < 0 || !data || size < 1)
        return false;
    const bool attached = m_ExtensionSelector == c_ExposureExtensionSelector;
    auto* value = static_cast<uint8_t*>(data);
    const uint8_t v = value[0];
    uint8_t extension = v == 4 ? 1 : 0;
    uint8_t terminal = attached ? (v == 4 ? 1 : v) : v;
    // The extension goes first; if it fails, the terminal is not addressed and the caller's byte
    // stays as it was.
    if (attached && !Send(op, &extension, 1, m_ExtensionSelector, m_ExtensionUnitId))
        return false;
    if (!Send(op, &terminal, 1, m_Selector, m_UnitId))
        return false;
    uint8_t result = terminal;
    if (attached) {
        // The resolution reply is a mask of supported modes, so mode 4 is added to it: terminal 3
        // with a nonzero extension becomes 7.
        if (op == c_GetResolution) {
            if (extension)
                result |= 4;
        } else if (terminal == 1 && extension) {
            result = 4;
        }
    }
    value[0] = result;
    return true;
}

void Device::AutoFocusControl::AttachExtension(uint8_t selector, uint8_t unitId)
{
    m_ExtensionSelector = selector;
    m_ExtensionUnitId = unitId;
}

// Works like the exposure control, but the combined value is 2, made of terminal 0 and extension
// 1. A reply of terminal 1 is returned as 1 whatever the extension says. Without an extension, 2
// is sent as 0 and also comes back as 0.
bool Device::AutoFocusControl::Request(int op, void* data, int size)
{
    if (RequestCode(op) < 0 || !data || size < 1)
        return false;
    const bool attached = m_ExtensionSelector == c_FocusExtensionSelector;
    auto* value = static_cast<uint8_t*>(data);
    const uint8_t v = value[0];
    uint8_t extension = v == 2 ? 1 : 0;
    uint8_t terminal = v == 2 ? 0 : v;
    if (attached && !Send(op, &extension, 1, m_ExtensionSelector, m_ExtensionUnitId))
        return false;
    if (!Send(op, &terminal, 1, m_Selector, m_UnitId))
        return false;
    uint8_t result = terminal;
    if (attached && terminal == 0 && extension)
        result = 2;
    value[0] = result;
    return true;
}

Device::Device(io_service_t service, bool readControls) : m_ReadControls(readControls)
{
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    const kern_return_t kr = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID,
                                                               kIOCFPlugInInterfaceID, &plugIn, &score);
    if (kr != kIOReturnSuccess || !plugIn) {
        Log("%0%: err %1%", "Device", int(kr));
        throw std::runtime_error(c_CantConnect);
    }
    // The plug-in serves just to obtain the device interface and is released right after, on
    // success and failure alike.
    const HRESULT hr = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID300),
                                                 reinterpret_cast<LPVOID*>(&m_DeviceInterface));
    (*plugIn)->Release(plugIn);
    if (hr != S_OK || !m_DeviceInterface) {
        m_DeviceInterface = nullptr;
        throw std::runtime_error(c_CantConnect);
    }
    // Must come before the interface search below, since IOKit publishes interfaces for the
    // configuration that Open activates.
    if (!Open()) {
        // A constructor that throws gets no destructor call, so the device interface has to be
        // released by hand.
        ReleaseInterfaces();
        throw std::runtime_error(c_CantConnect);
    }

    IOUSBFindInterfaceRequest request;
    request.bInterfaceClass = kUSBVideoInterfaceClass;
    request.bInterfaceSubClass = kUSBVideoControlSubClass;
    request.bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
    request.bAlternateSetting = kIOUSBFindInterfaceDontCare;
    io_iterator_t iterator = 0;
    // No exception here: the object stays valid without a control interface, and SendClassRequest
    // then returns false.
    if ((*m_DeviceInterface)->CreateInterfaceIterator(m_DeviceInterface, &request, &iterator) !=
        kIOReturnSuccess)
        return;
    while (io_service_t itf = IOIteratorNext(iterator)) {
        IOCFPlugInInterface** itfPlugIn = nullptr;
        const kern_return_t err = IOCreatePlugInInterfaceForService(
            itf, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &itfPlugIn, &score);
        // Released before the checks, so that the continue paths below need no cleanup for it.
        IOObjectRelease(itf);
        if (err != kIOReturnSuccess || !itfPlugIn) {
            Log("%0%: err %1% (%2%)", "Device", int(err), mach_error_string(err));
            continue;
        }
        IOUSBInterfaceInterface300** controlInterface = nullptr;
        const HRESULT qr = (*itfPlugIn)
                               ->QueryInterface(itfPlugIn, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                                                reinterpret_cast<LPVOID*>(&controlInterface));
        (*itfPlugIn)->Release(itfPlugIn);
        if (qr != S_OK || !controlInterface) {
            Log("%0% err %1% (%2%)", "Device", int(qr), mach_error_string(qr));
            continue;
        }
        // The last interface that answers is used; the one it replaces is let go.
        if (m_ControlInterface)
            (*m_ControlInterface)->Release(m_ControlInterface);
        m_ControlInterface = controlInterface;
    }
    IOObjectRelease(iterator);
}

Device::~Device()
{
    ReleaseInterfaces();
}

void Device::ReleaseInterfaces()
{
    if (m_ControlInterface)
        (*m_ControlInterface)->Release(m_ControlInterface);
    if (m_DeviceInterface)
        (*m_DeviceInterface)->Release(m_DeviceInterface);
    // Cleared so that a further call releases nothing twice.
    m_ControlInterface = nullptr;
    m_DeviceInterface = nullptr;
}

bool Device::Open()
{
    UInt8 count = 0;
    IOReturn kr = (*m_DeviceInterface)->GetNumberOfConfigurations(m_DeviceInterface, &count);
    if (kr != kIOReturnSuccess) {
        Log("%0%: Could not set active configuration (error: %1%)", "Open", int(kr));
        return false;
    }
    IOUSBConfigurationDescriptorPtr config = nullptr;
    // Configuration 0 is the one that gets activated. The descriptor belongs to IOKit and must not
    // be freed.
    kr = (*m_DeviceInterface)->GetConfigurationDescriptorPtr(m_DeviceInterface, 0, &config);
    if (kr != kIOReturnSuccess || !config) {
        Log("%0%: Could not set active configuration (error: %1%)", "Open", int(kr));
        return false;
    }
    (*m_DeviceInterface)->SetConfiguration(m_DeviceInterface, config->bConfigurationValue);
    if (m_ReadControls)
        FindUnits(config);
    Log("%0%:  PU:%1%, IT:%2%, XU:%3% interface:%4%", "Open", int(m_ProcessingUnitId),
        int(m_CameraTerminalId), int(m_ExtensionUnitId), int(m_InterfaceNumber));
    return true;
}

// Walks the descriptor again and returns true if a control was added. Controls already there stay,
// as the first of an id wins. An extension unit listed ahead of its camera terminal finds no
// control on the first walk but can attach on this one; attaching alone does not count as a
// change.
bool Device::updateControls()
{
    if (!m_ReadControls)
        return false;
    IOUSBConfigurationDescriptorPtr config = nullptr;
    const IOReturn kr = (*m_DeviceInterface)->GetConfigurationDescriptorPtr(m_DeviceInterface, 0, &config);
    if (kr != kIOReturnSuccess || !config) {
        Log("%0%: Could not set active configuration (error: %1%)", "updateControls", int(kr));
        return false;
    }
    return FindUnits(config);
}

bool Device::FindUnits(const IOUSBConfigurationDescriptor* config)
{
    // The ids start from 0 on each walk, whereas m_Controls is not cleared.
    m_CameraTerminalId = m_ProcessingUnitId = m_ExtensionUnitId = m_InterfaceNumber = 0;
    if (!config)
        return false;
    // The layer hands out descriptors of exactly wTotalLength bytes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(config);
    // The total length is stored low byte first: bytes 9A 01 give 0x019A, or 410.
    const size_t total = size_t(bytes[2]) | (size_t(bytes[3]) << 8);
    UnitBuilder builder(*this, m_CameraTerminalId, m_ProcessingUnitId, m_ExtensionUnitId);
    const SWalkResult walk = WalkVideoControl(bytes, total, builder);
    if (!walk.found)
        return false;
    m_InterfaceNumber = walk.interfaceNumber;
    return builder.changed;
}

namespace {

// Goes through the table in ascending bit order, which decides who wins when two controls share an
// id. The make callback chooses the class of the control, and a null result is not stored.
template <class Make>
bool AddFromTable(ICameraDevice::Controls& controls, const SUnitTable& table, uint32_t bitmap, Make make)
{
    bool changed = false;
    for (const auto& [bit, info] : table.controls) {
        if (bit > table.lastBit || !(bitmap & (uint32_t(1) << bit)))
            continue;
        const ControlId id = table.IdOf(info.selector);
        if (controls.count(id))
            continue; // the first control of an id wins
        if (auto control = make(info, id)) {
            controls.emplace(id, std::move(control));
            changed = true;
        }
    }
    return changed;
}

} // namespace

bool Device::AddCameraTerminalControls(uint32_t controls, uint8_t unitId)
{
    return AddFromTable(
        m_Controls, c_CameraTerminalTable, controls, [&](const SControlInfo& info, ControlId id) -> ControlP {
            // This and the exposure mode need their own classes from the start, because
            // AddExtensionUnitControls can attach to nothing else.
            if (id == cid::FocusAuto) {
                Say("AF MODE CONTROL");
                return std::make_shared<AutoFocusControl>(info.name, info.type, id, nullptr, this,
                                                          info.selector, unitId);
            }
            if (id == cid::AutoExposureMode) {
                Say("AE MODE CONTROL");
                return std::make_shared<AutoExposureModControl>(info.name, info.type, id, nullptr, this,
                                                                info.selector, unitId);
            }
            return std::make_shared<Control>(info.name, info.type, id, nullptr, this, info.selector, unitId);
        });
}

bool Device::AddProcessingUnitControls(uint32_t controls, uint8_t unitId)
{
    return AddFromTable(
        m_Controls, c_ProcessingUnitTable, controls, [&](const SControlInfo& info, ControlId id) -> ControlP {
            return std::make_shared<Control>(info.name, info.type, id, nullptr, this, info.selector, unitId);
        });
}

bool Device::AddExtensionUnitControls(uint8_t controls, uint8_t unitId)
{
    bool changed = false;
    for (const auto& [bit, info] : c_ExtensionUnitTable.controls) {
        if (!(controls & (1u << bit)))
            continue;
        const ControlId id = c_ExtensionUnitTable.IdOf(info.selector);
        if (id == cid::FocusAuto || id == cid::AutoExposureMode) {
            const std::string name = ControlIdToString(id);
            const auto it = m_Controls.find(id);
            // There is nothing to extend yet, as the camera terminal has not been added or did not
            // announce this control.
            if (it == m_Controls.end()) {
                Say(name + " CONTROL EXTENSION EARLIER");
                continue;
            }
            bool attached = false;
            if (id == cid::FocusAuto) {
                // The cast checks the class, since the id alone does not tell which kind of
                // control is stored under it.
                if (auto* af = dynamic_cast<AutoFocusControl*>(it->second.get())) {
                    af->AttachExtension(info.selector, unitId);
                    attached = true;
                }
            } else if (auto* ae = dynamic_cast<AutoExposureModControl*>(it->second.get())) {
                ae->AttachExtension(info.selector, unitId);
                attached = true;
            }
            Say(name + (attached ? " CONTROL EXTENSION INTIME" : " CONTROL EXTENSION FAIL"));
            continue;
        }
        if (m_Controls.count(id))
            continue;
        m_Controls.emplace(
            id, std::make_shared<Control>(info.name, info.type, id, nullptr, this, info.selector, unitId));
        changed = true;
    }
    return changed;
}

bool Device::SendClassRequest(uint8_t request, void* data, int length, uint8_t selector, uint8_t unitId,
                              uint8_t interfaceNumber, IOUSBInterfaceInterface300** controlInterface)
{
    if (!controlInterface || length < 0 || (length > 0 && !data))
        return false;
    IOUSBDevRequest r;
    // Direction is the top bit: 0x21 sends to the device and 0xA1 reads from it, both as class
    // requests to an interface. Of the codes in c_RequestCodes, 0x01 is the one that writes.
    r.bmRequestType = request == 0x01 ? 0x21 : 0xA1;
    r.bRequest = request;
    // The selector goes in the high byte, so selector 2 becomes 0x0200.
    r.wValue = static_cast<UInt16>(selector << 8);
    // The unit is in the high byte and the interface in the low one: unit 3 on interface 1 gives
    // 0x0301.
    r.wIndex = static_cast<UInt16>((unitId << 8) | interfaceNumber);
    // The field has 16 bits, so length must not exceed 65535.
    r.wLength = static_cast<UInt16>(length);
    r.pData = data;
    r.wLenDone = 0;
    return (*controlInterface)->ControlRequest(controlInterface, 0, &r) == kIOReturnSuccess;
}

} // namespace UVC

/*
 * Builds fake cameras from lists of control ids. MakeCamera asks MakeControl for a control per id,
 * with a value, range and type that depend on whether the camera is a network or a USB one, and
 * puts it into a FakeDevice. ControlOf later fetches a control back in its fake type, so that a
 * test can change its values or look at its calls. An id without a case in MakeControl yields no
 * control and is skipped.
 */
#include "FakeCameras.h"

#include "control/Setting.h"

#include <algorithm>

namespace settingstest {

// Walks the numeric range of ids, so an id added between the two ends joins the list by itself. It
// also needs a case in MakeControl, or MakeCamera will leave it out.
std::vector<ControlId> AllControls()
{
    std::vector<ControlId> ids;
    for (ControlId id = cid::WhiteBalanceTemp; id <= cid::TapToFocus; ++id)
        if (id != cid::USBInfo)
            ids.push_back(id);
    return ids;
}

std::vector<ControlId> NetworkControls()
{
    std::vector<ControlId> ids = AllControls();
    // Sharpness has to be in the full list: erasing the end iterator that a failed find returns is
    // undefined.
    ids.erase(std::find(ids.begin(), ids.end(), cid::Sharpness));
    return ids;
}

std::vector<ControlId> UsbControls()
{
    return {
        cid::WhiteBalanceTemp, cid::WhiteBalanceAuto, cid::Contrast,  cid::Saturation,      cid::Brightness,
        cid::FocusAbs,         cid::FocusAuto,        cid::Sharpness, cid::FirmwareVersion, cid::Mute};
}

// The numbers after the type are current, min, max, step and default. An unknown id gives a null
// pointer, which callers must check for.
std::shared_ptr<FakeControl> MakeControl(ControlId id, bool network)
{
    const auto kind = network ? FakeControl::Kind::Network : FakeControl::Kind::Usb;
    using US = unsigned short;
    switch (id) {
    case cid::WhiteBalanceTemp:
        return FakeControl::Make<US>(id, CValue::UInt16, 5600, 2500, 7500, 100, 6500, kind);
    case cid::WhiteBalanceAuto:
        return FakeControl::Make<uint8_t>(id, CValue::UInt8, 0, 0, 1, 1, 1, kind);
    case cid::Contrast:
    case cid::Saturation:
        // The two kinds differ in type as well as in scale: the network control is a double from
        // -2 to 2 at 0.5, the USB one an integer from 0 to 100 at 50. A widget must therefore go
        // by the control's type and not by its id alone.
        return network ? FakeControl::Make<double>(id, CValue::Double, 0.5, -2, 2, 0.1, 0, kind)
                       : FakeControl::Make<US>(id, CValue::UInt16, 50, 0, 100, 1, 50, kind);
    case cid::Brightness:
        // The USB type is signed here, unlike contrast, because the range goes down to -64.
        return network ? FakeControl::Make<double>(id, CValue::Double, -0.5, -2, 2, 0.1, 0, kind)
                       : FakeControl::Make<short>(id, CValue::Int16, 10, -64, 64, 1, 0, kind);
    case cid::FocusAbs:
        return FakeControl::Make<US>(id, CValue::UInt16, 40, 0, 100, 1, 0, kind);
    case cid::FocusAuto:
        return FakeControl::Make<uint8_t>(id, CValue::UInt8, 0, 0, 2, 1, 1, kind);
    case cid::HDR:
    case cid::Optical_Stabilization:
        return FakeControl::Make<uint8_t>(id, CValue::UInt8, 1, 0, 1, 1, 0, kind);
    case cid::Aperture:
        // Each pair of braces builds one aperture value; V is given explicitly because it can't be
        // deduced from braces.
        return FakeControl::Make<aperture>(id, CValue::Aperture, {2.8f}, {1.4f}, {16.0f}, {0.1f}, {2.8f},
                                           kind);
    case cid::PanTilt: {
        auto c = std::make_shared<FakeControl>(id, CValue::PanTilt, kind);
        c->SetAll(PanTiltControl{0, 0}, PanTiltControl{-180000, -90000}, PanTiltControl{180000, 90000},
                  PanTiltControl{3600, 3600}, PanTiltControl{0, 0});
        return c;
    }
    case cid::Zoom:
        return FakeControl::Make<short>(id, CValue::Int16, 0, 0, 100, 1, 0, kind);
    case cid::Sharpness:
        return FakeControl::Make<US>(id, CValue::UInt16, 10, 0, 20, 10, 10, kind);
    case cid::Sharpness_Normalized:
        return FakeControl::Make<double>(id, CValue::Double, 0, -1, 1, 1, 0, kind);
    case cid::OpticalZoom:
        return FakeControl::Make<zoom>(id, CValue::Zoom, {35.0f}, {24.0f}, {70.0f}, {1.0f}, {24.0f}, kind);
    case cid::FirmwareVersion: {
        auto c = std::make_shared<FakeControl>(id, CValue::FirmwareVersion, kind);
        // Sets the current value alone; minimum, maximum, step and default keep the zeros from the
        // constructor.
        c->SetCurrentValue(FirmwareVersionControl{5, 0, 0});
        return c;
    }
    case cid::AntiFlicker:
        return FakeControl::Make<US>(id, CValue::UInt16, 1, 0, 3, 1, 0, kind);
    case cid::AutoExposureMode:
        return FakeControl::Make<uint8_t>(id, CValue::UInt8, 8, 0, 8, 1, 8, kind);
    case cid::ExposureTimeAbs:
        return FakeControl::Make<shutter>(id, CValue::Shutter, {20}, {1}, {400}, {1}, {100}, kind);
    case cid::ISO:
        return FakeControl::Make<US>(id, CValue::UInt16, 3, 0, 11, 1, 0, kind);
    case cid::ExposureCompensation:
        return FakeControl::Make<double>(id, CValue::Double, 0, -3, 3, 0.1, 0, kind);
    case cid::Mute:
        return FakeControl::Make<uint8_t>(id, CValue::UInt8, 1, 0, 1, 1, 1, kind);
    case cid::TapToFocus: {
        auto c = std::make_shared<FakeControl>(id, CValue::Point, kind);
        // The current value sits around the middle of the range: 530 and 550 lie evenly about 540,
        // half of 1080, and 950 and 970 about 960, half of 1920.
        c->SetAll(PointControl{530, 950, 550, 970, 0}, PointControl{}, PointControl{0, 0, 1080, 1920, 0},
                  PointControl{1, 1, 1, 1, 0}, PointControl{});
        return c;
    }
    default:
        return nullptr;
    }
}

// The device stores controls by id, so an id listed twice ends up as one control, the later one.
std::shared_ptr<FakeDevice> MakeCamera(bool network, std::optional<FirmwareVersionControl> firmware,
                                       const std::vector<ControlId>& ids)
{
    auto device = std::make_shared<FakeDevice>(network);
    for (ControlId id : ids) {
        auto control = MakeControl(id, network);
        if (!control)
            continue;
        // The version that MakeControl put in doesn't survive: it is either replaced by the
        // caller's or made unreadable. In the second case the control is still on the device, so a
        // lookup finds it and the read is what fails.
        if (id == cid::FirmwareVersion) {
            if (firmware)
                control->SetCurrentValue(*firmware);
            else
                control->Refuse(IControl::GetCurrent);
        }
        device->Add(control);
    }
    return device;
}

// The cast isn't checked at run time, so the device may hold nothing but FakeControl objects, as
// MakeCamera ensures. A null pointer from the lookup stays null.
std::shared_ptr<FakeControl> ControlOf(const FakeDevice& device, ControlId id)
{
    return std::static_pointer_cast<FakeControl>(device.GetControl(id));
}

} // namespace settingstest

/*
 * Drives wireless::Device against an in-memory provider whose settings map the tests edit
 * directly, standing for the network client. Changing the map alone does nothing to the device's
 * controls: a test has to call updateControls() or one of the OnSetting methods for the device to
 * follow. Reads are checked by the bytes Request() leaves in a buffer, and writes by what the
 * provider recorded in sent. The last test takes away the provider and then the device while a
 * control is still held.
 */
#include "discovery/wireless/WirelessDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using CValue = ICameraDevice::CValue;
using Op = ICameraDevice::IControl::EOperation;

// SetSetting() only records and leaves settings unchanged, so a write is never visible to a later
// read here.
struct FakeProvider : wireless::IDeviceObserver
{
    cameraman::SettingsMap settings;
    std::vector<std::pair<QString, SettingValue>> sent;

    cameraman::SettingsMap GetSettings() override { return settings; }
    void SetSetting(QString name, const SettingValue& value) override { sent.emplace_back(name, value); }
};

// One object serves both observer interfaces, so the two counters show which of the two paths a
// signal took.
struct CountingObserver : ICameraDevice::IObserver, ICameraDevice::IControl::IObserver
{
    int controlsChanged = 0;
    int controlUpdated = 0;
    void OnControlsChanged() override { ++controlsChanged; }
    void OnControlUpdated() override { ++controlUpdated; }
};

// The last two arguments are step and default, left at zero because the tests using this helper
// don't read them.
template <class T> std::shared_ptr<const ISetting> MakeSetting(T min, T max, T current)
{
    return std::make_shared<Setting<T>>(min, max, current, T{}, T{});
}

// Lists the ids in the order of the device's map, which the expected vectors must match.
std::vector<ControlId> Ids(const wireless::Device& device)
{
    std::vector<ControlId> ids;
    for (const auto& entry : device.GetControls())
        ids.push_back(entry.first);
    return ids;
}

// Four settings give three controls, because neither camera_secret name has an id and both land on
// cid::None. The first one visited creates the control and the second finds it there, so the type
// is the double of camera_secret_a and not the unsigned char of camera_secret_b.
TEST(WirelessDevice, ControlsFollowTheSettingsSnapshot)
{
    FakeProvider provider;
    provider.settings["brightness_level"] = MakeSetting<double>(-1, 1, 0.5);
    provider.settings["zoom"] = MakeSetting<unsigned short>(0, 100, 10);
    provider.settings["camera_secret_b"] = MakeSetting<unsigned char>(0, 1, 1);
    provider.settings["camera_secret_a"] = MakeSetting<double>(0, 1, 1);
    wireless::Device device("cam", &provider, nullptr);

    EXPECT_TRUE(device.updateControls());
    EXPECT_EQ(Ids(device), (std::vector<ControlId>{cid::Brightness, cid::Zoom, cid::None}));
    // Names without an identifier share one control, the first in name order.
    EXPECT_EQ(device.GetControl(cid::None)->Name(), "camera_secret_a");
    EXPECT_EQ(device.GetControl(cid::None)->Type(), CValue::Double);
    EXPECT_EQ(device.GetControl(cid::Zoom)->Type(), CValue::UInt16);

    // A second pass over the same settings must report no change, although one of the two
    // camera_secret names still has no control of its own.
    EXPECT_FALSE(device.updateControls());

    // Holds the control beyond its removal from the map, for the check at the end.
    const auto zoomControl = device.GetControl(cid::Zoom);
    provider.settings.erase("zoom");
    EXPECT_TRUE(device.updateControls());
    EXPECT_EQ(Ids(device), (std::vector<ControlId>{cid::Brightness, cid::None}));
    // A control let go by the device no longer reaches the provider.
    provider.settings["zoom"] = MakeSetting<unsigned short>(0, 100, 10);
    // The setting is back in the provider, so a failure here can only come from the cut device
    // pointer.
    unsigned short v = 0;
    EXPECT_FALSE(zoomControl->Request(Op::GetCurrent, &v, sizeof v));
}

TEST(WirelessDevice, ReadsGoToTheSettingWithExactSizes)
{
    FakeProvider provider;
    // The arguments are min, max, current, step and default. The masks get values that differ from
    // these and from each other, so a mix-up between operations shows.
    auto ois = std::make_shared<Setting<unsigned char>>(0, 1, 1, 1, 0);
    ois->m_DisabledMask = 6;
    ois->m_HiddenMask = 2;
    provider.settings["ois"] = ois;
    wireless::Device device("cam", &provider, nullptr);
    device.updateControls();
    const auto control = device.GetControl(cid::Optical_Stabilization);
    ASSERT_TRUE(control);

    // Values must be asked for with exactly the setting's size, here 1 byte, and masks with 4.
    // Size 4 for the current value fails although the buffer would hold it, and -1 fails because
    // it turns into a huge unsigned size.
    struct Case
    {
        int op;
        int size;
        bool ok;
        std::int32_t expected;
    } const cases[] = {
        {Op::GetCurrent, 1, true, 1},    {Op::GetMin, 1, true, 0},      {Op::GetMax, 1, true, 1},
        {Op::GetStep, 1, true, 1},       {Op::GetDefault, 1, true, 0},  {Op::GetDisabledMask, 4, true, 6},
        {Op::GetHiddenMask, 4, true, 2}, {Op::GetCurrent, 4, false, 0}, {Op::GetCurrent, -1, false, 0},
        {Op::GetLength, 1, false, 0},    {Op::GetInfo, 1, false, 0},    {10, 4, false, 0},
    };
    for (const auto& c : cases) {
        // Zeroed for each case: a one-byte read fills only the lowest byte on a little-endian
        // machine, so out equals the value, and a failed read must leave the 0 untouched.
        std::int32_t out = 0;
        EXPECT_EQ(control->Request(c.op, &out, c.size), c.ok) << "op " << c.op << " size " << c.size;
        EXPECT_EQ(out, c.expected) << "op " << c.op;
    }

    // updateControls() isn't called, so the control is still the device's own and fails only
    // because its setting can't be found.
    provider.settings.clear();
    std::int32_t out = 0;
    EXPECT_FALSE(control->Request(Op::GetCurrent, &out, 1));
}

TEST(WirelessDevice, WritesHandTheValueToTheProvider)
{
    FakeProvider provider;
    wireless::Device device("cam", &provider, nullptr);

    // index is the alternative the SettingValue must hold. It tells apart types of equal size:
    // Int32, Aperture, Zoom and Shutter all take 4 bytes but must arrive as 1, 4, 6 and 7.
    struct Case
    {
        int type;
        int size;
        bool ok;
        std::size_t index;
    } const cases[] = {
        {CValue::UInt8, 1, true, 2},
        {CValue::UInt16, 2, true, 3},
        {CValue::Int32, 4, true, 1},
        {CValue::Double, 8, true, 0},
        {CValue::Aperture, 4, true, 4},
        {CValue::Zoom, 4, true, 6},
        {CValue::Shutter, 4, true, 7},
        {CValue::PanTilt, 8, true, 5},
        {CValue::Point, 10, true, 8},
        // Types a network setting cannot take fail instead of reporting a write that never happened.
        {CValue::Bool, 1, false, 0},
        {CValue::Int16, 2, false, 0},
        {CValue::FirmwareVersion, 3, false, 0},
        {CValue::USBInfo, 8, false, 0},
        {CValue::None, 8, false, 0},
        // A buffer shorter than the value is never read past.
        {CValue::PanTilt, 4, false, 0},
        {CValue::Point, 8, false, 0},
        {CValue::Double, 4, false, 0},
    };
    for (const auto& c : cases) {
        provider.settings.clear();
        // Request() looks the setting up before it writes, so one must exist under this name. Its
        // int type has no bearing, since the write follows the control's type.
        provider.settings["probe"] = MakeSetting<int>(0, 0, 0);
        provider.sent.clear();
        // Built by hand and never in the device's map, so the device won't clear its pointer. It
        // must not outlive the device, which is declared outside the loop.
        wireless::Device::Control control("probe", c.type, "probe", &device);
        // Heap buffer of exactly `size` bytes so that AddressSanitizer sees any over-read.
        std::vector<unsigned char> data(c.size);
        for (int i = 0; i < c.size; ++i)
            data[i] = static_cast<unsigned char>(i + 1);
        EXPECT_EQ(control.Request(Op::SetCurrent, data.data(), c.size), c.ok) << "type " << c.type;
        // A refused write must leave nothing in sent. The assertion also stops the test before
        // sent[0] is read from an empty vector.
        ASSERT_EQ(provider.sent.size(), c.ok ? 1u : 0u) << "type " << c.type;
        if (c.ok) {
            EXPECT_EQ(provider.sent[0].first, "probe");
            EXPECT_EQ(provider.sent[0].second.index(), c.index) << "type " << c.type;
        }
    }

    // PanTilt takes the first 8 bytes as pan and tilt.
    provider.sent.clear();
    provider.settings["pan_tilt"] = MakeSetting<PanTiltControl>({}, {100, 100}, {});
    wireless::Device::Control panTilt("pan_tilt", CValue::PanTilt, "pan_tilt", &device);
    const PanTiltControl pt{37, 61};
    // Four bytes longer than the value, to show that a larger buffer is accepted and only its
    // start is used.
    unsigned char bytes[12] = {};
    std::memcpy(bytes, &pt, sizeof pt);
    EXPECT_TRUE(panTilt.Request(Op::SetCurrent, bytes, sizeof bytes));
    ASSERT_EQ(provider.sent.size(), 1u);
    EXPECT_EQ(std::get<PanTiltControl>(provider.sent[0].second), pt);

    // The way the settings page writes: a tagged value through the device model.
    provider.settings["brightness_level"] = MakeSetting<double>(-1, 1, 0);
    // Creates the brightness control, which GetControl() needs in the next step. The controls made
    // by hand above never entered the map.
    device.updateControls();
    provider.sent.clear();
    EXPECT_TRUE(ICameraDevice::SetControlValue(device.GetControl(cid::Brightness), CValue::MakeDouble(0.25)));
    ASSERT_EQ(provider.sent.size(), 1u);
    EXPECT_EQ(std::get<double>(provider.sent[0].second), 0.25);
}

TEST(WirelessDevice, SettingSignalsReachControlsAndObserver)
{
    FakeProvider provider;
    provider.settings["brightness_level"] = MakeSetting<double>(-1, 1, 0);
    provider.settings["focus"] = MakeSetting<unsigned short>(0, 100, 0);
    CountingObserver observer;
    wireless::Device device("cam", &provider, nullptr);
    device.SetObserver(&observer);
    device.updateControls();

    // Without a control observer an update does nothing.
    device.OnSettingUpdated("brightness_level");
    EXPECT_EQ(observer.controlUpdated, 0);
    device.GetControl(cid::Brightness)->SetObserver(&observer);
    device.OnSettingUpdated("brightness_level");
    // No control exists for this name, so the count stays at 1.
    device.OnSettingUpdated("contrast_level");
    EXPECT_EQ(observer.controlUpdated, 1);

    // Removing a setting that has no control must not notify the observer, as nothing changed.
    device.OnSettingRemoved("ois");
    EXPECT_EQ(observer.controlsChanged, 0);
    EXPECT_EQ(device.GetControls().size(), 2u);
    // The provider still lists focus: the signal alone drops the control, without a look at the
    // settings. Another updateControls() would bring it back.
    device.OnSettingRemoved("focus");
    EXPECT_EQ(observer.controlsChanged, 1);
    EXPECT_EQ(Ids(device), (std::vector<ControlId>{cid::Brightness}));
}

TEST(WirelessDevice, OutlivingTheSessionIsSafe)
{
    auto provider = std::make_unique<FakeProvider>();
    provider->settings["brightness_level"] = MakeSetting<double>(-1, 1, 0.5);
    auto device = std::make_shared<wireless::Device>("cam", provider.get(), nullptr);
    device->updateControls();
    const auto control = device->GetControl(cid::Brightness);

    // The session detaches itself when it goes away; holders keep the device and its controls.
    device->SetSettingsProvider(nullptr);
    provider.reset();
    double v = 0;
    EXPECT_FALSE(control->Request(Op::GetCurrent, &v, sizeof v));
    EXPECT_FALSE(control->Request(Op::SetCurrent, &v, sizeof v));
    // Returns false before touching the map, so the device keeps its brightness control.
    EXPECT_FALSE(device->updateControls());
    EXPECT_FALSE(device->GetSetting("brightness_level"));

    // A control held beyond its device fails instead of reaching freed memory.
    device.reset();
    EXPECT_FALSE(control->Request(Op::GetCurrent, &v, sizeof v));
}

} // namespace

/*
 * Checks the control name tables, the tagged CValue and the reading and writing of controls
 * without a camera. GetControlValue and SetControlValue turn a CValue into a Request on a control;
 * RecordingControl answers that request and keeps its operation, size and bytes. A test can
 * therefore tell a refused value, which leaves no call behind, from a request that was made and
 * failed.
 */
#include "discovery/ICameraDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

using CValue = ICameraDevice::CValue;
using IControl = ICameraDevice::IControl;

namespace {

// Records every request and answers reads from a fixed byte pattern.
class RecordingControl : public IControl
{
public:
    // One request as the control saw it; bytes is filled for writes and stays empty for reads.
    struct Call
    {
        int op;
        int size;
        std::vector<unsigned char> bytes;
    };

    RecordingControl(int32_t type) : IControl("test", type, cid::Brightness) {}

    // A write copies the caller's bytes, because the buffer need not outlive the call. A read
    // fills byte i with 0xA0 + i, so the test can tell which bytes came from here. The buffer is
    // filled even when m_Result is false.
    bool Request(int op, void* data, int size) override
    {
        auto* p = static_cast<unsigned char*>(data);
        if (op == SetCurrent) {
            m_Calls.push_back({op, size, std::vector<unsigned char>(p, p + size)});
        } else {
            for (int i = 0; i < size; ++i)
                p[i] = static_cast<unsigned char>(0xA0 + i);
            m_Calls.push_back({op, size, {}});
        }
        return m_Result;
    }

    std::vector<Call> m_Calls;
    bool m_Result = true;
};

template <typename T> std::string Print(const T& v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

} // namespace

// An unknown name is not an error: it yields 24, the id that prints as "None". Matching is exact,
// so "anti-flicker" gives 16 while "anti_flicker" gives 24.
TEST(ControlNames, MapsEveryProtocolNameAndNothingElse)
{
    const std::pair<const char*, ControlId> cases[] = {
        {"white_balance_temp", 0},
        {"white_balance_auto", 1},
        {"contrast_level", 2},
        {"saturation_level", 3},
        {"brightness_level", 4},
        {"focus", 5},
        {"mft_focus_mode", 6},
        {"hdr_mode", 7},
        {"aperture", 8},
        {"pan_tilt", 9},
        {"zoom", 10},
        {"sharpness_level", 12},
        {"optical_zoom", 13},
        {"firmware_version", 14},
        {"ois", 15},
        {"anti-flicker", 16},
        {"exposure_mode", 17},
        {"exposure_time", 18},
        {"iso_limit", 19},
        {"ev_correction", 21},
        {"audio_mixer_config", 22},
        {"af_point", 23},
        // not in the table: case matters, USB-only identifiers have no protocol name
        {"Focus", 24},
        {"", 24},
        {"sharpness", 24},
        {"anti_flicker", 24},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlNameToId(c.first), c.second) << c.first;
}

// Both lookups accept any integer and must stay inside their tables. Control ids end at 24 and
// treat -1 as unknown, while type tags run from -1, a valid "None", to 12.
TEST(ControlNames, DisplayNamesAndTypeNames)
{
    EXPECT_EQ(ControlIdToString(0), "WhiteBalanceTemp");
    EXPECT_EQ(ControlIdToString(12), "Sharpness_Normalized");
    EXPECT_EQ(ControlIdToString(24), "None");
    EXPECT_EQ(ControlIdToString(25), "UNKNOWN ID (25)");
    EXPECT_EQ(ControlIdToString(-1), "UNKNOWN ID (-1)");

    EXPECT_EQ(CValue::TypeName(-1), "None");
    EXPECT_EQ(CValue::TypeName(0), "UInt8");
    EXPECT_EQ(CValue::TypeName(12), "Point");
    EXPECT_EQ(CValue::TypeName(13), "UNKNOWN TYPE");
    EXPECT_EQ(CValue::TypeName(-2), "UNKNOWN TYPE");
}

TEST(CValueOps, Conversions)
{
    const CValue zoom(CValue::Zoom);
    // Conversion truncates toward zero: -2.9 becomes -2, not -3.
    EXPECT_EQ(CValue::ToInt(CValue::MakeDouble(-2.9)), -2);
    // A type that carries no number converts to INT_MAX, and so does a default-constructed value.
    EXPECT_EQ(CValue::ToInt(zoom), 2147483647);
    EXPECT_EQ(CValue::ToInt(CValue()), 2147483647);
    EXPECT_EQ(CValue::ToInt(CValue::MakeUInt16(65535)), 65535);
    EXPECT_EQ(CValue::ToInt(CValue::MakeInt16(-3)), -3);
    // out of range and NaN never reach an undefined conversion
    EXPECT_EQ(CValue::ToInt(CValue::MakeDouble(1e300)), std::numeric_limits<int>::max());
    EXPECT_EQ(CValue::ToInt(CValue::MakeDouble(-1e300)), std::numeric_limits<int>::min());
    EXPECT_EQ(CValue::ToInt(CValue::MakeDouble(std::nan(""))), 0);

    EXPECT_EQ(CValue::ToString(CValue::MakeBool(true)), "1");
    EXPECT_EQ(CValue::ToString(CValue::MakeUInt8(200)), "200");
    EXPECT_EQ(CValue::ToString(CValue::MakeShutter(-40)), "-40");
    EXPECT_EQ(CValue::ToString(CValue::MakeDouble(1.5)), "1.500000");
    EXPECT_EQ(CValue::ToString(CValue::MakeAperture(2.8f)), "2.800000");
    // The number in the text is the type tag, here 8 for Zoom.
    EXPECT_EQ(CValue::ToString(zoom), "UNSUPPORTED TYPE: 8");

    // Distance works on doubles: true counts as 1, so |1 - 3| = 2. An uncarried value counts as
    // 0.0 here, not as INT_MAX, so |-1.5 - 0| = 1.5.
    EXPECT_DOUBLE_EQ(CValue::Distance(CValue::MakeBool(true), CValue::MakeUInt8(3)), 2.0);
    EXPECT_DOUBLE_EQ(CValue::Distance(CValue::MakeDouble(-1.5), zoom), 1.5);
}

// The first value's type decides whether both are compared as int or as double, so swapping the
// arguments can change the answer: 5 against 5.5 is equal, 5.5 against 5 is greater. An uncarried
// first type and a NaN both give 0, so a result of 0 does not prove equal values.
TEST(CValueOps, CompareIsDrivenByTheFirstTag)
{
    struct Case
    {
        CValue a, b;
        int expected;
    } cases[] = {
        {CValue::MakeUInt8(5), CValue::MakeDouble(5.5), 0}, // 5.5 truncated
        {CValue::MakeDouble(5.5), CValue::MakeUInt8(5), 1},
        {CValue::MakeInt32(7), CValue(CValue::PanTilt), -1},   // uncarried counts as INT_MAX
        {CValue::MakeDouble(1.0), CValue(CValue::PanTilt), 1}, // uncarried counts as 0.0
        {CValue::MakeInt16(-2), CValue::MakeInt16(-1), -1},
        {CValue::MakeAperture(4.0f), CValue::MakeDouble(4.0), 0},
        {CValue::MakeDouble(std::nan("")), CValue::MakeDouble(1.0), 0},
        {CValue(CValue::Zoom), CValue::MakeInt32(1), 0},
        {CValue(CValue::USBInfo), CValue::MakeInt32(1), 0},
        {CValue(), CValue::MakeInt32(1), 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(CValue::Compare(cases[i].a, cases[i].b), cases[i].expected) << "case " << i;
}

TEST(CompositeValues, TextForms)
{
    EXPECT_EQ(Print(FirmwareVersionControl{1, 4, 23}), "1.4.23");
    EXPECT_EQ(Print(PanTiltControl{10, -5}), "p:10 t:-5");
    EXPECT_EQ(Print(PointControl{1, 2, 3, 4, 5}), "top:1 left:2 bottom:3 right:4 extra:5");
}

// The read must ask for exactly the size of the control's type and write no further into the
// payload.
TEST(ControlValueAccess, GetReadsOnlyTheTypesSize)
{
    const std::pair<int32_t, int> carried[] = {{CValue::UInt8, 1},    {CValue::UInt16, 2}, {CValue::Int16, 2},
                                               {CValue::Int32, 4},    {CValue::Double, 8}, {CValue::Bool, 1},
                                               {CValue::Aperture, 4}, {CValue::Shutter, 4}};
    for (const auto& c : carried) {
        auto control = std::make_shared<RecordingControl>(c.first);
        CValue out = CValue::MakeDouble(0); // fill the payload with a known pattern
        // Eight bytes cover the widest carried type. After a UInt16 read the payload must be A0 A1
        // followed by six untouched 11 bytes; another byte there means the read ran over.
        std::memset(out.Payload(), 0x11, 8);
        ASSERT_TRUE(ICameraDevice::GetControlValue(control, out));
        EXPECT_EQ(out.Type(), c.first);
        ASSERT_EQ(control->m_Calls.size(), 1u);
        EXPECT_EQ(control->m_Calls[0].op, IControl::GetCurrent);
        EXPECT_EQ(control->m_Calls[0].size, c.second);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(out.Payload()[i], i < c.second ? 0xA0 + i : 0x11) << CValue::TypeName(c.first) << i;
    }

    // An uncarried type fails without a request, but the tag still follows the control.
    auto panTilt = std::make_shared<RecordingControl>(CValue::PanTilt);
    CValue out = CValue::MakeInt32(3);
    EXPECT_FALSE(ICameraDevice::GetControlValue(panTilt, out));
    // The tag changes although the read failed, so a caller must check the result before using the
    // value: out went in as Int32 and comes back tagged PanTilt.
    EXPECT_EQ(out.Type(), CValue::PanTilt);
    EXPECT_TRUE(panTilt->m_Calls.empty());

    auto failing = std::make_shared<RecordingControl>(CValue::UInt8);
    failing->m_Result = false;
    EXPECT_FALSE(ICameraDevice::GetControlValue(failing, out));
}

TEST(ControlValueAccess, SetSendsMatchingValuesAndRefusesOthers)
{
    auto u16 = std::make_shared<RecordingControl>(CValue::UInt16);
    EXPECT_TRUE(ICameraDevice::SetControlValue(u16, CValue::MakeUInt16(0x1234)));
    ASSERT_EQ(u16->m_Calls.size(), 1u);
    EXPECT_EQ(u16->m_Calls[0].op, IControl::SetCurrent);
    // The value's bytes are sent as they lie in memory, so 0x1234 goes out low byte first on a
    // little-endian host.
    EXPECT_EQ(u16->m_Calls[0].bytes, (std::vector<unsigned char>{0x34, 0x12}));

    auto dbl = std::make_shared<RecordingControl>(CValue::Double);
    EXPECT_TRUE(ICameraDevice::SetControlValue(dbl, CValue::MakeDouble(2.5)));
    ASSERT_EQ(dbl->m_Calls.size(), 1u);
    double sent;
    // Copied out because a byte vector may not be read through a double pointer.
    std::memcpy(&sent, dbl->m_Calls[0].bytes.data(), 8);
    EXPECT_EQ(sent, 2.5);

    // A value of another type would be sent as the wrong bytes: refused, nothing sent.
    auto u8 = std::make_shared<RecordingControl>(CValue::UInt8);
    // The type must match exactly; an equal size is not enough. Bool and UInt8 are both one byte,
    // and the Bool is still refused.
    EXPECT_FALSE(ICameraDevice::SetControlValue(u8, CValue::MakeDouble(5.0)));
    EXPECT_FALSE(ICameraDevice::SetControlValue(u8, CValue::MakeBool(true)));
    EXPECT_TRUE(u8->m_Calls.empty());

    auto zoom = std::make_shared<RecordingControl>(CValue::Zoom);
    // Here the tags match, but Zoom has no carried payload to send, so it is refused as well.
    EXPECT_FALSE(ICameraDevice::SetControlValue(zoom, CValue(CValue::Zoom)));
    EXPECT_TRUE(zoom->m_Calls.empty());

    // With a matching type the request is made, and the control's own failure is handed back to
    // the caller.
    u8->m_Result = false;
    EXPECT_FALSE(ICameraDevice::SetControlValue(u8, CValue::MakeUInt8(1)));
}

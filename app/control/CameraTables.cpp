/*
 * Translates setting values between the camera's numbers and the application's, and turns serial
 * numbers, models, encoder types and error codes into types or texts. Two maps keyed by setting
 * name lead to the small conversion functions; ToCamera in CommandBodies.cpp looks up the outgoing
 * ones while a "set_settings" body is written. Both shutter conversions work on one denominator
 * list whose positions are the camera's numbers, so an edit there shifts both directions and the
 * derived time list. Several conversions are many-to-one, so a value that is sent and read back
 * can come home changed. A shutter number above the list throws, while the naming functions answer
 * unknown input with a fallback.
 */
#include "control/CameraTables.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace cameraman {

namespace {

// Compares through a view, so no substring is copied. Case matters, and an empty prefix matches
// every string.
bool StartsWith(const std::string& s, std::string_view prefix)
{
    return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// Exposure time (1/10000 s) of shutter speed 1/d, rounded the camera's way: single-precision
// quotient, widened, plus one half, truncated.
std::int32_t ExposureTimeOfDenominator(std::uint32_t d)
{
    // For 1/30 the quotient 333.33 becomes 333.83 and is cut to 333; for 1/4000 it is exactly 2.5,
    // which goes up to 3. A zero denominator has no usable result, so both callers pass entries of
    // ShutterDenominators.
    return static_cast<std::int32_t>(double(10000.0f / float(d)) + 0.5);
}

// Walks the denominators in order and leaves out 4000, so 26 speeds fill exactly 25 slots. The
// dropped speed would give 3, the same time as 1/3200. Other repeats stay: 5000 and 6400 both give
// 2.
std::array<std::uint32_t, 25> MakeExposureTimeList()
{
    std::array<std::uint32_t, 25> list{};
    std::size_t n = 0;
    // The two array sizes and this skip belong together. With one more denominator and the same
    // result size, at() would throw during static initialisation, which ends the process; with one
    // fewer, a zero would remain at the end.
    for (std::uint32_t d : ShutterDenominators)
        if (d != 4000)
            list.at(n++) = std::uint32_t(ExposureTimeOfDenominator(d));
    return list;
}

// Wraps one setting's five values as an immutable object behind the common interface. The order is
// minimum, maximum, current, step, default, and since all five share one type, swapped arguments
// still compile. Plain literals need the type spelled out, because Make(0, 3, 0, 1, 1) would
// deduce int.
template <class T>
std::shared_ptr<const ISetting> Make(const T& min, const T& max, const T& current, const T& step,
                                     const T& def)
{
    return std::make_shared<const Setting<T>>(min, max, current, step, def);
}

// Presets 5 to 55 stand for 2500 to 7500 kelvin in steps of 100, so preset 30 gives 5000. Any
// other preset carries no temperature and reports 2500, the bottom of the range;
// WhiteBalanceAutoFromCamera tells the two cases apart.
std::int32_t WhiteBalanceTempFromCamera(std::int32_t preset)
{
    return preset < 5 || preset > 55 ? 2500 : preset * 100 + 2000;
}

// Reads the same preset as WhiteBalanceTempFromCamera and must use the same bounds: a preset that
// names a temperature means auto is off (0), and any other means auto is on (1).
std::int32_t WhiteBalanceAutoFromCamera(std::int32_t preset)
{
    return preset >= 5 && preset <= 55 ? 0 : 1;
}

// Auto on (1) becomes preset 0. Auto off (0) also comes out as 0 here, since a flag alone cannot
// name a temperature; SetSettingsBody therefore catches the off case first and sends the preset of
// the last known temperature instead.
std::int32_t WhiteBalanceAutoToCamera(std::int32_t v)
{
    return v == 1 ? 0 : v;
}

// The camera counts its modes 0, 1 and 2, while the application uses 8, 4 and 1 for them. The
// result -1 marks a camera number with no counterpart.
std::int32_t ExposureModeFromCamera(std::int32_t v)
{
    switch (v) {
    case 0:
        return 8;
    case 1:
        return 4;
    case 2:
        return 1;
    default:
        return -1;
    }
}

// Inverse of ExposureModeFromCamera for 1, 4 and 8. The -1 for other values lies outside the
// camera's numbers 0 to 2.
std::int32_t ExposureModeToCamera(std::int32_t v)
{
    switch (v) {
    case 1:
        return 2;
    // Mode 2 shares camera number 0 with mode 8, so after a round trip it reads back as 8.
    case 2:
        return 0;
    case 4:
        return 1;
    case 8:
        return 0;
    default:
        return -1;
    }
}

// Camera number 2 selects 1/30 and gives 333; number 26, the last, selects 1/8000 and gives 1.
// Number 27 makes at() throw std::out_of_range, which callers must be ready to catch.
std::int32_t ExposureTimeFromCamera(std::int32_t index)
{
    // Numbers from 1; zero and below mean the first entry, above the list is an error.
    const std::uint32_t d =
        index <= 0 ? ShutterDenominators.front() : ShutterDenominators.at(std::size_t(index) - 1);
    return ExposureTimeOfDenominator(d);
}

// Turns the time back into a denominator and takes the nearest listed speed, so times between two
// speeds are accepted too. A time of 333 gives 30 and number 2; a time of 41 gives 244, nearest to
// 240, and number 11.
std::int32_t ExposureTimeToCamera(std::int32_t t)
{
    // No speed for a zero or negative time: take the slowest entry rather than divide by it.
    if (t <= 0)
        return 1;
    // Times are whole units, so fast speeds that share a time collapse: 3 gives 3333, nearest to
    // 3200, hence number 22, though number 23 (1/4000) also reads as 3. For t of 1 or more the
    // speed is at most 10000, so the narrowing below loses nothing.
    const auto speed = static_cast<std::int64_t>(double(10000.0f / float(t)) + 0.5);
    // The index counts from 0 and the camera's numbers from 1. ExposureTimeFromCamera subtracts
    // the same one.
    return std::int32_t(NearestShutterIndex(std::uint32_t(speed))) + 1;
}

// Wrapping arithmetic: camera numbers at the ends of the int range must not overflow.
std::int32_t IsoFromCamera(std::int32_t v)
{
    // Camera number 1 becomes index 0, and camera number 0 becomes -1, which is no valid index
    // into IsoValueList. Unsigned subtraction is used because signed overflow would be undefined.
    return std::int32_t(std::uint32_t(v) - 1u);
}

// Exact inverse of IsoFromCamera, so index 11 goes out as camera number 12.
std::int32_t IsoToCamera(std::int32_t v)
{
    return std::int32_t(std::uint32_t(v) + 1u);
}

// Swaps 1 and 2 and passes everything else through. The swap undoes itself, which is why both
// converter maps can point to this one function.
std::int32_t AntiFlicker(std::int32_t v)
{
    return v == 1 ? 2 : v == 2 ? 1 : v;
}

// Camera numbers 1 and 3 become 0 and 1; every other number, known or not, becomes 2.
std::int32_t FocusModeFromCamera(std::int32_t v)
{
    return v == 1 ? 0 : v == 3 ? 1 : 2;
}

// Undoes FocusModeFromCamera for 0, 1 and 2. Any value other than 0 and 1 goes out as camera
// number 2.
std::int32_t FocusModeToCamera(std::int32_t v)
{
    return v == 0 ? 1 : v == 1 ? 3 : 2;
}

} // namespace

// Static initialisation in this unit runs in declaration order: the denominators come before the
// list derived from them.
const std::array<std::string_view, 103> g_errorTexts = {
    "",                                                                                         // 0
    "Someone else already using this camera. Please, disconnect another client and try again.", // 1
    "Unauthorized",                                                                             // 2
    "Password must be at least 8 characters",                                                   // 3
    "Password can only contain letters and numbers",                                            // 4
    "Incorrect password",                                                                       // 5
    "Please insert a micro-SD card inside your Pyxa",                                           // 6
    "micro-SD card full. Recording was stopped.",                                               // 7
    "micro-SD card error. Try a new card or format this card.",                                 // 8
    "No Wi-Fi connection",                                                                      // 9
    "There was a problem logging into your account",                                            // 10
    "No event configured",                                                                      // 11
    "Busy. Booting...",                                                                         // 12
    "Busy. Connecting to Wi-Fi network...",                                                     // 13
    "Busy. Connecting to Cloud and preparing for streaming...",                                 // 14
    "Busy. State transition (e.g. finalizing recording)...",                                    // 15
    "Slow Micro-SD card",                                                                       // 16
    "Firmware hash is empty",                                                                   // 17
    "Streamory unknown error",                                                                  // 18
    "Facebook unknown error",                                                                   // 19
    "Output stream is not started",                                                             // 20
    "Custom RTMP broadcast unknown error",                                                      // 21
    "Another session of streaming or recording is running",                                     // 22
    "Firmware update is in progress",                                                           // 23
    "Wrong Output resolution",                                                                  // 24
    "Studio mode is not active",                                                                // 25
    "Please, go live using mobile application for the first time. You can go live using Pyxa button "
    "after",                                         // 26
    "No Internet connection",                        // 27
    "Ethernet (or LTE 4G) and Sta mode not allowed", // 28
    "Network configuration error",                   // 29
    "Pyxa network configuration is not allowed during live streaming. Stop the stream to configure Pyxa "
    "network.",                         // 30
    "Invalid command syntax.",          // 31
    "Error when applying the settings", // 32
    "Youtube unknown error",            // 33
    "Periscope unknown error",          // 34
    "Unable to go live",                // 35
    "Error while stopping broadcast",   // 36
    "Recording has been stopped due to insufficient disk recording speed. Please, use UHS Speed Class 3 "
    "(U3) SD card for 4K recording.", // 37
    "Recording has been stopped due to insufficient disk recording speed. Please, use UHS Speed Class 1 "
    "(U1) SD card for 1080p recording.",                                                             // 38
    "Your plan does not allow this action.",                                                         // 39
    "Streams during your trial are limited in duration.",                                            // 40
    "",                                                                                              // 41
    "Recording has stopped because the microSD card was removed.",                                   // 42
    "Format: Please insert a micro-SD card inside your Pyxa.",                                       // 43
    "Format: micro-SD card error. Try a new card or format this card by another device.",            // 44
    "Format: micro-SD card was ejected during format.",                                              // 45
    "",                                                                                              // 46
    "",                                                                                              // 47
    "",                                                                                              // 48
    "RTMP error",                                                                                    // 49
    "No tetherbase connected",                                                                       // 50
    "Tetherbase firmware update error",                                                              // 51
    "Couldn't perform recovery while recording",                                                     // 52
    "Couldn't open the file",                                                                        // 53
    "The file has no recovery information",                                                          // 54
    "File recovery information is corrupted",                                                        // 55
    "The file has no avcc information",                                                              // 56
    "Couldn't read the file",                                                                        // 57
    "Couldn't write the file",                                                                       // 58
    "Recovery unknown error",                                                                        // 59
    "Tetherbase firmware update is not allowed when the Pyxa is in Remote Camera mode",              // 60
    "",                                                                                              // 61
    "Stream Destination is No Longer Available",                                                     // 62
    "SdCard read/write error",                                                                       // 63
    "Json parsing error",                                                                            // 64
    "Can't open file",                                                                               // 65
    "File was changed",                                                                              // 66
    "Network error",                                                                                 // 67
    "Upload error",                                                                                  // 68
    "Can't set upload state",                                                                        // 69
    "Upload not found",                                                                              // 70
    "Upload disabled",                                                                               // 71
    "Network error",                                                                                 // 72
    "The file is too large",                                                                         // 73
    "microSD card error",                                                                            // 74
    "microSD card error",                                                                            // 75
    "microSD card error",                                                                            // 76
    "The Pyxa button cannot start a multi-destination stream. Use the app to start your broadcast.", // 77
    "Unable to start Audio DSP",                                                                     // 78
    "Previous operation has not finished",                                                           // 79
    "Unable to start remote audio session",                                                          // 80
    "Unable to start PPM session",                                                                   // 81
    "Unable to connect to remote audio source",                                                      // 82
    "External power is required to record in 4K. Connect Pyxa to a Pyxa Tetherbase or an external power "
    "source to continue.",                                                                    // 83
    "Someone else is already blocking this camera. Please, try again later.",                 // 84
    "Battery low. Please charge to 5% and connect an external power source to record in 4K.", // 85
    "",                                                                                       // 86
    "Camera type unsupported",                                                                // 87
    "",                                                                                       // 88
    "Please, try another encoder type",                                                       // 89
    "CameraError_TwitterApiError",                                                            // 90
    "CameraError_TwitterRawError",                                                            // 91
    "CameraError_StudioSessionActive",                                                        // 92
    "CameraError_NDIModeActive",                                                              // 93
    "CameraError_TallysetSessionActive",                                                      // 94
    "CameraError_WiredWebcamSessionActive",                                                   // 95
    "CameraError_ZarorodoDoduruSessionActive",                                                // 96
    "CameraError_RecordingSessionActive",                                                     // 97
    "CameraError_BroadcastSessionActive",                                                     // 98
    "CameraError_PyxaAppSessionActive",                                                       // 99
    "CameraError_BluetoothSessionActive",                                                     // 100
    "CameraError_UserWaitDelay",                                                              // 101
    "CameraError_UserDeclineRequest",                                                         // 102
};

// Each entry reads minimum, maximum, current, step, default, so the third value is where a setting
// starts and the fifth is what it resets to. The objects are built at run time during static
// initialisation, and C++ leaves the order between source files open: an initialiser in another
// file must not read this map. The white balance and ISO ranges match the converters below, 2500
// to 7500 in steps of 100 and 0 to 11, and must change with them.
const SettingsMap g_defaultSettings = {
    {"af_point",
     Make(PointControl{0, 0, 2160, 3840, 0}, PointControl{0, 0, 2160, 3840, 0},
          PointControl{0, 0, 2160, 3840, 0}, PointControl{1, 1, 1, 1, 0}, PointControl{0, 0, 2160, 3840, 0})},
    {"anti-flicker", Make<unsigned short>(0, 3, 0, 1, 1)},
    {"aperture", Make(aperture{0.0f}, aperture{0.0f}, aperture{0.0f}, aperture{0.1f}, aperture{4.0f})},
    {"audio_mixer_config", Make<unsigned char>(0, 1, 0, 1, 1)},
    {"brightness_level", Make<double>(-1.0, 1.0, 0.0, 0.1, 0.0)},
    {"contrast_level", Make<double>(0.0, 4.0, 0.0, 0.1, 1.0)},
    {"ev_correction", Make<double>(-3.0, 3.0, 3.0, 0.1, 0.0)},
    {"exposure_mode", Make<unsigned char>(1, 8, 1, 1, 1)},
    {"exposure_time", Make(shutter{41}, shutter{333}, shutter{333}, shutter{1}, shutter{333})},
    {"firmware_version",
     Make(FirmwareVersionControl{0, 0, 0}, FirmwareVersionControl{10, 10, 10},
          FirmwareVersionControl{0, 0, 0}, FirmwareVersionControl{1, 1, 1}, FirmwareVersionControl{0, 0, 0})},
    {"focus", Make<unsigned short>(0, 0, 0, 1, 0)},
    {"hdr_mode", Make<unsigned char>(0, 1, 0, 1, 1)},
    {"hue_level", Make<double>(-1.0, 1.0, 0.0, 0.1, 0.0)},
    {"iso_limit", Make<unsigned short>(0, 11, 11, 1, 0)},
    {"mft_focus_mode", Make<unsigned char>(0, 2, 0, 1, 1)},
    {"ois", Make<unsigned char>(0, 1, 0, 1, 1)},
    {"optical_zoom", Make(zoom{0.0f}, zoom{0.0f}, zoom{0.0f}, zoom{0.1f}, zoom{0.0f})},
    // The crop starts centred: the first zoom closes in on the middle of the picture, not on its
    // top left corner.
    {"pan_tilt", Make(PanTiltControl{0, 0}, PanTiltControl{100, 100}, PanTiltControl{50, 50},
                      PanTiltControl{1, 1}, PanTiltControl{50, 50})},
    {"saturation_level", Make<double>(0.0, 4.0, 0.0, 0.1, 1.0)},
    {"sharpness_level", Make<double>(-1.0, 1.0, 0.0, 0.1, 0.0)},
    {"white_balance_auto", Make<unsigned char>(0, 1, 0, 1, 1)},
    {"white_balance_temp", Make<unsigned short>(2500, 7500, 2500, 100, 2500)},
    {"zoom", Make<unsigned short>(0, 100, 0, 1, 0)},
};

// One name from this set or from the framing set makes SetSettingsBody refuse the whole batch, so
// such changes have to be taken out of the pending map before it is called.
const std::set<std::string> g_lensSettingNames = {"aperture", "focus", "ois", "optical_zoom"};
const std::set<std::string> g_framingSettingNames = {"pan_tilt", "zoom"};
// SetSettingsBody does not test this set. The point travels in the body made by
// LensParamsLockBody.
const std::set<std::string> g_focusPointSettingNames = {"af_point"};

// Being listed here is also what switches on conversion: ToCamera returns the value unchanged for
// a name without an entry. That is why names the camera spells the same way, such as
// "anti-flicker", are mapped to themselves. The two white balance settings share one key because a
// single preset number holds both the auto state and the temperature.
const std::map<std::string, std::string> g_settingProtocolNames = {
    {"anti-flicker", "anti-flicker"},
    {"exposure_mode", "exposure_mode"},
    {"exposure_time", "shutter_speed"},
    {"iso_limit", "iso_limit"},
    {"mft_focus_mode", "mft_focus_mode"},
    {"white_balance_auto", "white_balance_preset"},
    {"white_balance_temp", "white_balance_preset"},
};

// Position is meaning here: inserting, removing or reordering an entry renumbers every later speed
// for the camera. The ascending order also decides ties in NearestShutterIndex in favour of the
// smaller denominator, which is the longer exposure.
const std::array<std::uint32_t, 26> ShutterDenominators = {
    25,  30,  40,  50,   60,   80,   100,  120,  160,  200,  240,  320,  400,
    500, 640, 800, 1000, 1250, 1600, 2000, 2500, 3200, 4000, 5000, 6400, 8000};

// Runs from 400 (1/25) down to 1 (1/8000). Because 4000 is left out, positions match the shutter
// numbers only up to 1/3200: index 21 belongs to camera number 22, but index 22 holds the time of
// 1/5000, camera number 24. Convert through the functions rather than by position.
const std::array<std::uint32_t, 25> ExposureTimeList = MakeExposureTimeList();

// Both white balance entries are meant for the same camera preset. Preset 30 yields auto 0 and
// temperature 5000, and preset 0 yields auto 1 and temperature 2500.
const std::map<std::string, ValueConverter> g_fromCameraConverters = {
    {"anti-flicker", &AntiFlicker},
    {"exposure_mode", &ExposureModeFromCamera},
    {"exposure_time", &ExposureTimeFromCamera},
    {"iso_limit", &IsoFromCamera},
    {"mft_focus_mode", &FocusModeFromCamera},
    {"white_balance_auto", &WhiteBalanceAutoFromCamera},
    {"white_balance_temp", &WhiteBalanceTempFromCamera},
};

// Has the same keys as g_settingProtocolNames and should keep them. A name listed there but absent
// here would go out under the camera's key with the application's number unconverted.
const std::map<std::string, ValueConverter> g_toCameraConverters = {
    {"anti-flicker", &AntiFlicker},
    {"exposure_mode", &ExposureModeToCamera},
    {"exposure_time", &ExposureTimeToCamera},
    {"iso_limit", &IsoToCamera},
    {"mft_focus_mode", &FocusModeToCamera},
    {"white_balance_auto", &WhiteBalanceAutoToCamera},
    {"white_balance_temp", &WhiteBalanceTempToCamera},
};

// These are the values IsoFromCamera gives for camera numbers 1 to 12, and each is a position in
// IsoValueList. Both arrays must keep equal length.
const std::array<std::uint16_t, 12> IsoIndexList = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Each entry doubles the one before, so index 3 means ISO 800 and camera number 4.
const std::array<std::uint32_t, 12> IsoValueList = {100,  200,   400,   800,   1600,   3200,
                                                    6400, 12800, 25600, 51200, 102400, 204800};

// Integer division drops the part below 100 kelvin: 5650 gives 31 + 5 = 36, which reads back as
// 5600. The limits 2500 and 7500 give 5 and 55, and anything outside them gives the automatic
// preset. Unlike the other converters it is visible outside this file, since SetSettingsBody also
// calls it directly.
std::int32_t WhiteBalanceTempToCamera(std::int32_t kelvin)
{
    return kelvin < 2500 || kelvin > 7500 ? 0 : (kelvin - 2500) / 100 + 5;
}

DeviceType DeviceTypeFromId(const std::string& serialNumber)
{
    // Guarantees that the three characters at positions 2 to 4 exist; substr throws when its start
    // lies beyond the end.
    if (serialNumber.size() < 5)
        return c_deviceTypeUnknown;
    if (StartsWith(serialNumber, "tallyset"))
        return c_deviceTypeTallyset;
    if (StartsWith(serialNumber, "ostrek"))
        return c_deviceTypeOstrek;
    // The first two characters are ignored, so any serial of the form xx002 followed by anything
    // is a Duo. The word prefixes are tested first, because those ids carry no such code.
    const std::string_view code = std::string_view(serialNumber).substr(2, 3);
    if (code == "200")
        return c_deviceTypePyxaMax;
    if (code == "004")
        return c_deviceTypePyxaLite;
    if (code == "002")
        return c_deviceTypePyxaDuo;
    if (code == "001")
        return c_deviceTypePyxa;
    return c_deviceTypeUnknown;
}

// The array order must follow the c_deviceType constants 0 to 5. c_deviceTypeUnknown is 6, one
// past the end, and so reaches "Unknown" by the bounds test. The type is signed, so negative
// values need their own test before the cast to an index.
std::string DeviceTypeName(DeviceType type)
{
    static constexpr std::array<std::string_view, 6> names = {"Pyxa",     "Pyxa Duo", "Pyxa Lite",
                                                              "Pyxa Max", "Tallyset", "Ostrek"};
    return type >= 0 && type < DeviceType(names.size()) ? std::string(names[std::size_t(type)]) : "Unknown";
}

// Everything that is neither of the two special models counts as a Pyxa, including
// c_deviceTypeUnknown.
EServiceType DeviceTypeToServiceType(DeviceType type)
{
    return type == c_deviceTypeOstrek ? eOstrek : type == c_deviceTypeTallyset ? eTallyset : ePyxa;
}

// Names the family, not the model: eOstrek is "Pyxa Mini" here but "Ostrek" in DeviceTypeName, so
// the two texts are not interchangeable.
std::string ServiceTypeName(EServiceType type)
{
    switch (type) {
    case ePyxa:
        return "Pyxa";
    case eTallyset:
        return "Tallyset";
    case eOstrek:
        return "Pyxa Mini";
    }
    // Reached for a number cast to the enum without being one of its members. With no default
    // label, compilers can warn when a new member lacks a case.
    return {};
}

// Keeps "none" for 0 apart from "unknown", which covers every number outside 0 to 3, negatives
// included.
std::string EncoderTypeName(int encoderType)
{
    switch (encoderType) {
    case 0:
        return "none";
    case 1:
        return "h.264";
    case 2:
        return "h.265";
    case 3:
        return "mjpeg";
    default:
        return "unknown";
    }
}

// The code is the position in the table, so 102 is the last one with an entry. A negative int
// passed in turns into a huge unsigned number and ends up in the fallback as well.
std::string ErrorText(unsigned code)
{
    return code < g_errorTexts.size() ? std::string(g_errorTexts[code]) : "Illegal error code";
}

// Scans the whole list, so the result is a valid index for any input: 0 for a denominator below
// 25, and 25 for one above 8000.
std::size_t NearestShutterIndex(std::uint32_t denominator)
{
    std::size_t best = 0;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < ShutterDenominators.size(); ++i) {
        // Signed 64-bit operands keep the difference correct in both directions; unsigned
        // subtraction would wrap when the wanted value is the larger one.
        const std::int64_t distance =
            std::llabs(std::int64_t(ShutterDenominators[i]) - std::int64_t(denominator));
        // The strict comparison makes the earlier entry win a tie: 45 is 5 away from both 40 and
        // 50 and gives index 2.
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace cameraman

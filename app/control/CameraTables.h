#pragma once

// Process-wide camera tables: camera models, family and encoder names, camera error texts, the
// default protocol settings, the names that steer "set_settings", the value converters between
// camera and application numbers, and the shutter-speed and ISO lists. All are built once at
// static initialisation and read from any thread without a lock.

#include "control/Setting.h"
#include "discovery/ServiceType.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

// The camera model.
using DeviceType = std::int32_t;

namespace cameraman {

constexpr DeviceType c_deviceTypePyxa = 0;
constexpr DeviceType c_deviceTypePyxaDuo = 1;
constexpr DeviceType c_deviceTypePyxaLite = 2;
constexpr DeviceType c_deviceTypePyxaMax = 3;
constexpr DeviceType c_deviceTypeTallyset = 4;
constexpr DeviceType c_deviceTypeOstrek = 5;
constexpr DeviceType c_deviceTypeUnknown = 6;

// The model encoded in a camera's serial number.
DeviceType DeviceTypeFromId(const std::string& serialNumber);
std::string DeviceTypeName(DeviceType type);
EServiceType DeviceTypeToServiceType(DeviceType type);
std::string ServiceTypeName(EServiceType type);
std::string EncoderTypeName(int encoderType);

// The "error_code" values that the application acts on rather than only shows.
constexpr int c_errorNone = 0;
constexpr int c_errorClientInUse = 1;     // another client uses the camera
constexpr int c_errorUnauthorized = 2;    // the password is wrong or missing
constexpr int c_errorSessionRunning = 22; // another streaming or recording session runs

// The camera's text for an "error_code"; "Illegal error code" beyond the table.
std::string ErrorText(unsigned code);
extern const std::array<std::string_view, 103> g_errorTexts;

// Index (from 0) of the ShutterDenominators entry nearest to `denominator`; a tie keeps the
// earlier entry.
std::size_t NearestShutterIndex(std::uint32_t denominator);

// g_defaultSettings is declared in control/Setting.h.

// Changes to these travel in "set_mft_lens_control", "set_crop" and "lens_params_lock".
extern const std::set<std::string> g_lensSettingNames;
extern const std::set<std::string> g_framingSettingNames;
extern const std::set<std::string> g_focusPointSettingNames;

// Application setting name -> the camera's name in "get_settings" and "set_settings".
extern const std::map<std::string, std::string> g_settingProtocolNames;

using ValueConverter = std::int32_t (*)(std::int32_t);
// Camera value -> application value. The "exposure_time" converter throws std::out_of_range for
// a shutter number above the list.
extern const std::map<std::string, ValueConverter> g_fromCameraConverters;
// Application value -> camera value.
extern const std::map<std::string, ValueConverter> g_toCameraConverters;
// The "white_balance_temp" converter to the camera: kelvin -> preset (0 = automatic).
std::int32_t WhiteBalanceTempToCamera(std::int32_t kelvin);

// Shutter speeds 1/d; the camera's shutter numbers count from 1 into this list.
extern const std::array<std::uint32_t, 26> ShutterDenominators;
// Exposure time (1/10000 s) of every denominator except 4000, in the same order.
extern const std::array<std::uint32_t, 25> ExposureTimeList;
extern const std::array<std::uint16_t, 12> IsoIndexList;
// ISO values; the camera's ISO numbers count from 1 into this list.
extern const std::array<std::uint32_t, 12> IsoValueList;

} // namespace cameraman

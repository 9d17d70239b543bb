// The messages between the camera service, its clients and the camera extensions it runs, over
// the transport of platform/ipc. Private to the camera layer: the client calls
// (platform/CoreMediaIO), the extension interface and the service
// (platform/services/camera_service) use it; nothing else should.
//
// Bodies are dictionaries with short keys (below). Object numbers the clients see are the
// service's; an extension names its objects by handles of its own, which the service maps.
// Sample buffers travel as their timing plus a surface (platform/ipc's SurfaceSender), never as
// pixels.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <ipc/Connection.h>
#include <ipc/Surfaces.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pyxa_cmio_wire {

// The service's socket in the runtime folder.
inline constexpr char kServiceName[] = "camera-service";
// The variable that hands an extension its end of the service's socket pair.
inline constexpr char kServiceFdVariable[] = "PYXA_CAMERA_SERVICE_FD";

enum Type : uint32_t
{
    // client -> service, requests
    kGetProperty = 10,  // o s c e [i: translation input] -> {k, v}
    kSetProperty = 11,  // o s c e k v -> status
    kPropertyInfo = 12, // o s c e -> {has, settable}
    kListen = 13,       // o s c e on
    kStartStream = 14,  // d st -> status [err]
    kStopStream = 15,   // d st
    kSinkSample = 16,   // notification: st + sample
                      // service -> client, notifications
    kPropertiesChanged = 20, // o a: [[s c e] ...]
    kStreamSample = 21,      // st + sample
                        // service control, requests from the trusted application
    kReloadExtensions = 25, // -> status, after the extensions it launched have registered
                            // extension -> service
    kExtStart = 30,             // request -> {p: provider object}
    kExtAddDevice = 31,         // request: h id legacy name streams: [stream...]
    kExtRemoveDevice = 32,      // request: h
    kExtAddStream = 33,         // request: d (device handle) + stream
    kExtConsume = 34,           // request: h client -> sample? more
    kExtPropertiesChanged = 35, // notification: h names
    kExtSendSample = 36,        // notification: h host + sample
    kExtRemoveStream = 37,      // request: h
                           // service -> extension, requests
    kHostAvailable = 40,          // h -> names
    kHostGet = 41,                // h names -> states: {name: {v, ro}}
    kHostSet = 42,                // h values client -> status [err]
    kHostAuthorize = 43,          // h client -> ok
    kHostStart = 44,              // h client -> status [err]
    kHostStop = 45,               // h client -> status [err]
    kHostClientConnected = 46,    // client -> status [err]
    kHostClientDisconnected = 47, // client
};

// Statuses of replies beyond those of the transport: an OSStatus of the camera layer, or this
// one for an extension that raised an error (its text in "err").
constexpr int32_t kExtensionError = -30100;

// Kinds of property values in kGetProperty replies ("k") and kSetProperty requests.
inline constexpr char kKindU32[] = "u32";      // number
inline constexpr char kKindIds[] = "ids";      // array of numbers
inline constexpr char kKindString[] = "str";   // string
inline constexpr char kKindData[] = "data";    // data
inline constexpr char kKindFormat[] = "fmt";   // {codec w h}
inline constexpr char kKindFormats[] = "fmts"; // array of {codec w h}
inline constexpr char kKindF64[] = "f64";      // number
inline constexpr char kKindF64s[] = "f64s";    // array of numbers
inline constexpr char kKindNone[] = "none";    // no value

// ---- dictionary helpers ----
NSRef<NSMutableDictionary> NewDictionary();
NSRef<NSMutableArray> NewArray();
void Put(CFMutableDictionaryRef d, const char* key, long long value);
void PutDouble(CFMutableDictionaryRef d, const char* key, double value);
void Put(CFMutableDictionaryRef d, const char* key, const std::string& value);
void PutBool(CFMutableDictionaryRef d, const char* key, bool value);
void Put(CFMutableDictionaryRef d, const char* key, CFTypeRef value); // retained; null removes
void Append(CFMutableArrayRef a, long long value);
void Append(CFMutableArrayRef a, CFTypeRef value);
CFTypeRef Get(CFDictionaryRef d, const char* key);
// For keys that are not literals (property names): not interned.
void PutNamed(CFMutableDictionaryRef d, const std::string& key, CFTypeRef value);
CFTypeRef GetNamed(CFDictionaryRef d, const std::string& key);
bool GetInt(CFDictionaryRef d, const char* key, long long& out);
bool GetDouble(CFDictionaryRef d, const char* key, double& out);
bool GetString(CFDictionaryRef d, const char* key, std::string& out);
bool GetBool(CFDictionaryRef d, const char* key, bool& out);
CFDictionaryRef GetDictionary(CFDictionaryRef d, const char* key);
CFArrayRef GetArray(CFDictionaryRef d, const char* key);
bool IntAt(CFArrayRef a, CFIndex i, long long& out);
std::string StringOf(CFTypeRef v); // "" unless a string

// ---- addresses ----
struct Address
{
    uint32_t selector = 0, scope = 0, element = 0;
};
void PutAddress(CFMutableDictionaryRef d, const Address& a);
bool GetAddress(CFDictionaryRef d, Address& a);
// Whether a listener's address hears a change of `changed` (wildcards on either side).
bool Matches(const Address& listener, const Address& changed);

// ---- clients ----
void PutClient(CFMutableDictionaryRef d, const CMIOExtensionClient& client);
CMIOExtensionClientRef GetClient(CFDictionaryRef d);

// ---- formats ----
struct Format
{
    uint32_t codec = 0;
    int32_t width = 0, height = 0;
    CMTime minFrameDuration = kCMTimeInvalid, maxFrameDuration = kCMTimeInvalid;
};
NSRef<NSMutableDictionary> EncodeFormat(const Format& f);
bool DecodeFormat(CFTypeRef v, Format& f);
// The description of a format (owned by the caller), null when it has no video form.
CMFormatDescriptionRef CreateDescription(const Format& f);
bool FormatOfDescription(CMFormatDescriptionRef d, Format& f);

// ---- sample buffers ----
// Adds the buffer's timing, sequence number, discontinuity flags and surface to `body`; false
// when it has no surface-backed picture.
bool EncodeSample(CMSampleBufferRef sample, pyxa_ipc::SurfaceSender& surfaces, CFMutableDictionaryRef body,
                  std::vector<int>& fds);
// A new sample buffer (owned by the caller) on the surface that `body` names; null when the body
// holds no valid sample.
CMSampleBufferRef DecodeSample(CFDictionaryRef body, const std::vector<pyxa_ipc::Fd>& fds,
                               pyxa_ipc::SurfaceReceiver& surfaces);

// ---- errors ----
std::string ErrorText(CFDictionaryRef replyBody); // "err", or ""
NSRef<NSMutableDictionary> ErrorBody(const std::string& text);

// "4cc_" + code + "_" + scope + "_" + element (four digits) and back.
std::string CustomPropertyName(uint32_t selector, uint32_t scope, uint32_t element);
bool ParseCustomPropertyName(const std::string& name, Address& out);

} // namespace pyxa_cmio_wire

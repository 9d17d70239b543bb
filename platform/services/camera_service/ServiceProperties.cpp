// The camera service: properties of the system object and of the extensions' objects.
#include "ServiceState.h"

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace pyxa_cmio_wire;
using namespace std::chrono_literals;

namespace pyxa_camera_service {
namespace {

// Limits each single request to an extension. A call that needs two, such as GetProperty on a
// custom name that is not cached yet, can hold its caller for about 6 seconds.
constexpr auto kExtensionTimeout = 3s;
constexpr uint32_t kWildScope = kCMIOObjectPropertyScopeWildcard;

// Standard properties an extension answers, by selector.
const char* StandardName(uint32_t selector, bool provider, bool device)
{
    // Neither flag set means a stream. A selector counts only for its own kind, so the name
    // selector gives a result for a provider but null for a device, whose name OwnProperty covers.
    if (provider) {
        if (selector == kCMIOObjectPropertyName)
            return CMIOExtensionPropertyProviderName;
        if (selector == kCMIOObjectPropertyManufacturer)
            return CMIOExtensionPropertyProviderManufacturer;
    } else if (device) {
        if (selector == kCMIODevicePropertyModelUID)
            return CMIOExtensionPropertyDeviceModel;
        if (selector == kCMIODevicePropertyTransportType)
            return CMIOExtensionPropertyDeviceTransportType;
    } else {
        if (selector == kCMIOStreamPropertyFormatDescription)
            return CMIOExtensionPropertyStreamActiveFormatIndex;
        if (selector == kCMIOStreamPropertyFrameRate)
            return CMIOExtensionPropertyStreamFrameDuration;
    }
    return nullptr;
}

enum class ObjectKind
{
    Provider,
    Device,
    Stream,
};

// The properties the service answers from its own records, for each kind of object.
bool OwnProperty(ObjectKind kind, uint32_t selector)
{
    // These lists have to match the cases GetProperty answers itself. A selector found only here
    // would be reported by PropertyInfo yet fail to read; one answered only there would be taken
    // for a custom property by SetProperty.
    switch (kind) {
    case ObjectKind::Provider:
        return selector == kCMIOObjectPropertyClass || selector == kCMIOObjectPropertyOwnedObjects;
    case ObjectKind::Device:
        return selector == kCMIOObjectPropertyClass || selector == kCMIOObjectPropertyName ||
               selector == kCMIODevicePropertyDeviceUID || selector == kCMIODevicePropertyPlugIn ||
               selector == kCMIOObjectPropertyOwner || selector == kCMIODevicePropertyStreams ||
               selector == kCMIODevicePropertyDeviceIsAlive ||
               selector == kCMIODevicePropertyDeviceIsRunningSomewhere;
    case ObjectKind::Stream:
        return selector == kCMIOObjectPropertyClass || selector == kCMIOObjectPropertyName ||
               selector == kCMIOObjectPropertyOwner || selector == kCMIOStreamPropertyDirection ||
               selector == kCMIOStreamPropertyFormatDescriptions || selector == kCMIOStreamPropertyFrameRates;
    }
    return false;
}

// Whether an object of that kind has the property, from the service or from its extension by a
// standard name (custom names are the extension's to tell).
bool KnownProperty(ObjectKind kind, uint32_t selector)
{
    // SetProperty uses this to turn down writes to read-only properties, and PropertyInfo to
    // answer without asking the extension.
    return OwnProperty(kind, selector) ||
           StandardName(selector, kind == ObjectKind::Provider, kind == ObjectKind::Device) != nullptr;
}

// Builds the name under which an extension knows a custom property. Wildcards are made definite
// first, scope to global and element to 0, so a wildcard address gives the same name as the global
// one. Callers treat an empty result as no such property.
std::string CustomName(const Address& a)
{
    return CustomPropertyName(a.selector, a.scope == kWildScope ? kCMIOObjectPropertyScopeGlobal : a.scope,
                              a.element == kCMIOObjectPropertyElementWildcard ? 0 : a.element);
}

NSRef<const NSObject> Number(long long v)
{
    return NSNumber::numberWithLongLong(v);
}

NSRef<const NSObject> String(const std::string& s)
{
    // stringWithUTF8String gives nil for bytes that are not valid UTF-8; an empty string then
    // stands in, so callers need no null check.
    NSRef<NSString> v = NSString::stringWithUTF8String(s.c_str());
    if (!v)
        v = NSString::stringWithUTF8String("");
    return v;
}

NSRef<const NSObject> Ids(const std::vector<CMIOObjectID>& ids)
{
    NSRef<NSMutableArray> a = NewArray();
    for (CMIOObjectID id : ids)
        Append(a.get(), static_cast<long long>(id));
    return a;
}

// A value an extension gave, in the kind clients read.
const char* KindOf(CFTypeRef v)
{
    // A null value or a type not listed below becomes kKindNone.
    if (!v)
        return kKindNone;
    const CFTypeID t = CFGetTypeID(v);
    if (t == CFDataGetTypeID())
        return kKindData;
    if (t == CFStringGetTypeID())
        return kKindString;
    // Floating-point numbers go out as F64 and integers as U32.
    if (t == CFNumberGetTypeID())
        return CFNumberIsFloatType(static_cast<CFNumberRef>(v)) ? kKindF64 : kKindU32;
    // Booleans have a CFTypeID of their own, apart from CFNumber, so they need this separate test
    // to be read as U32.
    if (t == CFBooleanGetTypeID())
        return kKindU32;
    return kKindNone;
}

// Frames per second from the length of one frame: a duration of 1001/30000 s gives 30000/1001,
// about 29.97. A zero or negative part gives 0, which avoids the division and which callers read
// as no rate.
double RateOf(CMTime duration)
{
    return duration.value > 0 && duration.timescale > 0 ? double(duration.timescale) / double(duration.value)
                                                        : 0.0;
}

} // namespace

// Finds the provider behind a provider, device or stream ID, or null for an unknown ID. m_Mutex
// must be held. It does not look at registered; SetProperty checks that itself.
std::shared_ptr<CameraService::Provider> CameraService::ProviderOfLocked(CMIOObjectID object)
{
    if (auto p = m_Providers.find(object); p != m_Providers.end())
        return p->second;
    if (auto d = m_Devices.find(object); d != m_Devices.end())
        return m_Providers[d->second->provider];
    if (auto s = m_Streams.find(object); s != m_Streams.end())
        return m_Providers[s->second->provider];
    return nullptr;
}

// Tells whether the extension offers a property on the object with this handle. The first question
// fetches the full list of names and caches it, so later ones are answered without a request. The
// caller must not hold m_Mutex, which is taken here twice.
bool CameraService::Available(const std::shared_ptr<Provider>& provider, uint64_t handle,
                              const std::string& name)
{
    std::shared_ptr<pyxa_ipc::Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = provider->available.find(handle);
        // A cached list is final until it is dropped: a name missing from it gives false without
        // asking again.
        if (it != provider->available.end())
            return it->second.count(name) > 0;
        // Copied so the request can run without the lock; otherwise a slow extension would block
        // the whole service for up to the timeout.
        connection = provider->connection;
    }
    if (!connection)
        return false;
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(handle));
    pyxa_ipc::Result r = connection->Request(kHostAvailable, body.get(), kExtensionTimeout);
    // A failed request is not cached, so the next call asks again.
    if (r.status != pyxa_ipc::kOk)
        return false;
    std::set<std::string> names;
    CFArrayRef list = GetArray(BodyOf(r), "names");
    // Empty names are skipped and the list stops at 256, so a name beyond that counts as not
    // offered.
    for (CFIndex i = 0; list && i < CFArrayGetCount(list) && names.size() < 256; ++i) {
        std::string n = StringOf(CFArrayGetValueAtIndex(list, i));
        if (!n.empty())
            names.insert(std::move(n));
    }
    // Looked up before the set is moved into the cache, after which names can no longer be relied
    // on.
    const bool found = names.count(name) > 0;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The extension may have been replaced during the request. Storing the old list would then
    // undo the clearing done in AddExtension, so it is kept only if the connection is still the
    // same.
    if (provider->connection == connection)
        provider->available[handle] = std::move(names);
    return found;
}

// Asks the extension for one property value. The value and the read-only flag are written only on
// success, and the error text only when the request itself fails. It waits for the extension, so
// it must run without m_Mutex.
OSStatus CameraService::AskExtension(const std::shared_ptr<Provider>& provider, uint64_t handle,
                                     const std::string& name, NSRef<const NSObject>& value, bool* readOnly,
                                     std::string* error)
{
    std::shared_ptr<pyxa_ipc::Connection> connection = provider ? ConnectionOf(provider) : nullptr;
    if (!connection)
        return kCMIOHardwareNotRunningError;
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(handle));
    NSRef<NSMutableArray> names = NewArray();
    Append(names.get(), String(name).get());
    Put(body.get(), "names", names.get());
    pyxa_ipc::Result r = connection->Request(kHostGet, body.get(), kExtensionTimeout);
    if (r.status != pyxa_ipc::kOk) {
        if (error)
            *error = ErrorText(BodyOf(r));
        // An error the extension reported keeps its code; other failures, a timeout included,
        // reach the client as not running.
        return r.status == kExtensionError ? kExtensionError : kCMIOHardwareNotRunningError;
    }
    CFTypeRef entry = GetNamed(GetDictionary(BodyOf(r), "states"), name);
    auto state = entry && CFGetTypeID(entry) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(entry)
                                                                        : nullptr;
    CFTypeRef v = Get(state, "v");
    // An answer without a value for this name means the object does not have the property.
    if (!v)
        return kCMIOHardwareUnknownPropertyError;
    // The value belongs to the reply, which is destroyed on return, so a reference of its own is
    // taken for the caller.
    value = NSRef<const NSObject>::retain(static_cast<const NSObject*>(v));
    bool ro = false;
    GetBool(state, "ro", ro);
    if (readOnly)
        *readOnly = ro;
    return kCMIOHardwareNoError;
}

// Answers a client's read in two stages. Under m_Mutex, the service's own records are answered at
// once, or the provider, handle and extension name are noted. With the lock released, the
// extension is asked and its value is turned into the form clients read.
void CameraService::GetProperty(const std::shared_ptr<Client>& client, CFDictionaryRef body,
                                pyxa_ipc::IncomingRequest& request)
{
    long long objectNumber = 0;
    Address a;
    if (!GetInt(body, "o", objectNumber) || !GetAddress(body, a)) {
        request.Reply(kCMIOHardwareIllegalOperationError);
        return;
    }
    const CMIOObjectID object = static_cast<CMIOObjectID>(objectNumber);
    std::shared_ptr<Provider> provider;
    uint64_t handle = 0;
    std::string extensionName; // asked of the extension after the lock is released
    std::vector<Format> formats;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (object == kCMIOObjectSystemObject) {
            std::string input;
            // The input is a bundle ID or a device UID, depending on the selector, and stays empty
            // when the client sent none.
            GetString(body, "i", input);
            switch (a.selector) {
            case kCMIOHardwarePropertyDevices:
                ReplyValue(request, kKindIds, Ids(m_DeviceOrder).get());
                return;
            case kCMIOObjectPropertyClass:
                ReplyValue(request, kKindU32, Number(kCMIOSystemObjectClassID).get());
                return;
            case kCMIOHardwarePropertyPlugInForBundleID: {
                // A lookup without a match still succeeds and returns kCMIOObjectUnknown, so
                // clients have to check the value and not just the status.
                CMIOObjectID found = kCMIOObjectUnknown;
                for (auto& [id, p] : m_Providers)
                    if (p->registered && p->bundleID == input)
                        found = id;
                ReplyValue(request, kKindU32, Number(found).get());
                return;
            }
            case kCMIOHardwarePropertyDeviceForUID: {
                CMIOObjectID found = kCMIOObjectUnknown;
                for (CMIOObjectID id : m_DeviceOrder)
                    if (m_Devices[id]->UID() == input) {
                        found = id;
                        break;
                    }
                ReplyValue(request, kKindU32, Number(found).get());
                return;
            }
            default:
                request.Reply(kCMIOHardwareUnknownPropertyError);
                return;
            }
        }
        // A provider whose extension has not registered is passed over here and ends in the bad
        // object reply below, as if the ID did not exist.
        if (auto p = m_Providers.find(object); p != m_Providers.end() && p->second->registered) {
            provider = p->second;
            handle = provider->handle;
            switch (a.selector) {
            case kCMIOObjectPropertyClass:
                ReplyValue(request, kKindU32, Number(kCMIOPlugInClassID).get());
                return;
            case kCMIOObjectPropertyOwnedObjects: {
                // Follows m_DeviceOrder, so a provider's devices are listed in the order they were
                // published.
                std::vector<CMIOObjectID> owned;
                for (CMIOObjectID id : m_DeviceOrder)
                    if (m_Devices[id]->provider == object)
                        owned.push_back(id);
                ReplyValue(request, kKindIds, Ids(owned).get());
                return;
            }
            default:
                // A selector with no standard name leaves extensionName empty, which sends it down
                // the custom route after the lock is released.
                if (const char* name = StandardName(a.selector, true, false))
                    extensionName = name;
            }
        } else if (auto d = m_Devices.find(object); d != m_Devices.end()) {
            const Device& device = *d->second;
            provider = m_Providers[device.provider];
            handle = device.handle;
            switch (a.selector) {
            case kCMIOObjectPropertyClass:
                ReplyValue(request, kKindU32, Number(kCMIODeviceClassID).get());
                return;
            case kCMIOObjectPropertyName:
                ReplyValue(request, kKindString, String(device.name).get());
                return;
            case kCMIODevicePropertyDeviceUID:
                ReplyValue(request, kKindString, String(device.UID()).get());
                return;
            case kCMIODevicePropertyPlugIn:
            case kCMIOObjectPropertyOwner:
                ReplyValue(request, kKindU32, Number(device.provider).get());
                return;
            // Always 1: a removed device is no longer in m_Devices, so asking about it gives a bad
            // object error instead of 0.
            case kCMIODevicePropertyDeviceIsAlive:
                ReplyValue(request, kKindU32, Number(1).get());
                return;
            case kCMIODevicePropertyDeviceIsRunningSomewhere: {
                // Running somewhere means that at least one client has started one of its streams,
                // be it a source or a sink.
                bool running = false;
                for (CMIOObjectID s : device.streams)
                    running = running || !m_Streams[s]->started.empty();
                ReplyValue(request, kKindU32, Number(running).get());
                return;
            }
            case kCMIODevicePropertyStreams: {
                std::vector<CMIOObjectID> streams;
                for (CMIOObjectID s : device.streams) {
                    // The scope filters by direction: input lists sources and output lists sinks,
                    // while global and wildcard list both. A different scope gives an empty list.
                    const bool sink = m_Streams[s]->sink;
                    if (a.scope == kWildScope || a.scope == kCMIOObjectPropertyScopeGlobal ||
                        (a.scope == kCMIODevicePropertyScopeInput && !sink) ||
                        (a.scope == kCMIODevicePropertyScopeOutput && sink))
                        streams.push_back(s);
                }
                ReplyValue(request, kKindIds, Ids(streams).get());
                return;
            }
            default:
                if (const char* name = StandardName(a.selector, false, true))
                    extensionName = name;
            }
        } else if (auto s = m_Streams.find(object); s != m_Streams.end()) {
            const Stream& stream = *s->second;
            provider = m_Providers[stream.provider];
            handle = stream.handle;
            // Copied because the active format index is only known once the extension answers, and
            // by then the lock is released and the stream may be gone.
            formats = stream.formats;
            switch (a.selector) {
            case kCMIOObjectPropertyClass:
                ReplyValue(request, kKindU32, Number(kCMIOStreamClassID).get());
                return;
            case kCMIOObjectPropertyOwner:
                ReplyValue(request, kKindU32, Number(stream.device).get());
                return;
            case kCMIOObjectPropertyName:
                ReplyValue(request, kKindString, String(stream.name).get());
                return;
            case kCMIOStreamPropertyDirection:
                ReplyValue(request, kKindU32, Number(stream.sink ? 0 : 1).get());
                return;
            case kCMIOStreamPropertyFormatDescriptions: {
                NSRef<NSMutableArray> list = NewArray();
                for (const Format& f : formats)
                    Append(list.get(), EncodeFormat(f).get());
                ReplyValue(request, kKindFormats, list.get());
                return;
            }
            case kCMIOStreamPropertyFrameRates: {
                NSRef<NSMutableArray> list = NewArray();
                // Collects both ends of each format's frame duration range as rates, without
                // repeats. Durations of 1/60 and 1/15 s give 60 and 15; a second format with 1/30
                // and 1/15 s then adds only 30. Durations without a usable rate are skipped.
                std::vector<double> rates;
                for (const Format& f : formats)
                    for (CMTime t : {f.minFrameDuration, f.maxFrameDuration})
                        if (double r = RateOf(t);
                            r > 0 && std::find(rates.begin(), rates.end(), r) == rates.end())
                            rates.push_back(r);
                for (double r : rates) {
                    NSRef<NSNumber> n = NSNumber::numberWithDouble(r);
                    Append(list.get(), n.get());
                }
                ReplyValue(request, kKindF64s, list.get());
                return;
            }
            default:
                if (const char* name = StandardName(a.selector, false, false))
                    extensionName = name;
            }
        } else {
            request.Reply(kCMIOHardwareBadObjectError);
            return;
        }
    }
    // Standard names are asked for directly. Custom ones go through Available first, so an unknown
    // selector is normally refused from the cache without a kHostGet.
    const bool standard = !extensionName.empty();
    if (!standard) {
        extensionName = CustomName(a);
        if (extensionName.empty() || !Available(provider, handle, extensionName)) {
            request.Reply(kCMIOHardwareUnknownPropertyError);
            return;
        }
    }
    NSRef<const NSObject> value;
    std::string error;
    const OSStatus status = AskExtension(provider, handle, extensionName, value, nullptr, &error);
    if (status != kCMIOHardwareNoError) {
        ReplyError(request, status, error);
        return;
    }
    CFTypeRef v = value.get();
    // The extension gives an index while clients expect a description, so the index is looked up
    // in the copied formats. The check on standard matters because the same selector on a provider
    // or device is a custom property, and its value must pass through unchanged.
    if (a.selector == kCMIOStreamPropertyFormatDescription && standard) {
        long long index = 0;
        if (CFGetTypeID(v) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &index);
        // With two formats, indexes 0 and 1 are accepted. With none, even index 0 is refused.
        if (index < 0 || static_cast<size_t>(index) >= formats.size()) {
            request.Reply(kCMIOHardwareUnknownPropertyError); // no format to give
            return;
        }
        ReplyValue(request, kKindFormat, EncodeFormat(formats[static_cast<size_t>(index)]).get());
    } else if (a.selector == kCMIOStreamPropertyFrameRate && standard) {
        // The extension gives a frame duration as a CMTime dictionary, and clients read frames per
        // second. A value of another type is reported as 0.
        const double rate = CFGetTypeID(v) == CFDictionaryGetTypeID()
                                ? RateOf(CMTimeMakeFromDictionary(static_cast<CFDictionaryRef>(v)))
                                : 0.0;
        NSRef<NSNumber> n = NSNumber::numberWithDouble(rate);
        ReplyValue(request, kKindF64, n.get());
    } else {
        ReplyValue(request, KindOf(v), v);
    }
    static_cast<void>(client);
}

// Carries out a client's write. Only a stream's format and frame rate and custom properties can be
// written. The value is checked and translated first, then sent to the extension in one kHostSet,
// whose outcome becomes the reply.
void CameraService::SetProperty(const std::shared_ptr<Client>& client, CFDictionaryRef body,
                                pyxa_ipc::IncomingRequest& request)
{
    long long objectNumber = 0;
    Address a;
    std::string kind;
    if (!GetInt(body, "o", objectNumber) || !GetAddress(body, a) || !GetString(body, "k", kind)) {
        request.Reply(kCMIOHardwareIllegalOperationError);
        return;
    }
    const CMIOObjectID object = static_cast<CMIOObjectID>(objectNumber);
    CFTypeRef v = Get(body, "v");
    std::shared_ptr<Provider> provider;
    uint64_t handle = 0;
    bool isStream = false, isKnown = false;
    // The formats are copied under the lock, like the handle, so matching and the request to the
    // extension can run without it.
    std::vector<Format> formats;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (object == kCMIOObjectSystemObject) {
            request.Reply(kCMIOHardwareIllegalOperationError);
            return;
        }
        provider = ProviderOfLocked(object);
        // Devices and streams are refused here too while their provider is not registered, not
        // only the provider's own ID.
        if (!provider || !provider->registered) {
            request.Reply(kCMIOHardwareBadObjectError);
            return;
        }
        if (auto p = m_Providers.find(object); p != m_Providers.end()) {
            handle = provider->handle;
            // Noted now and used further down, where a known property is refused as read only
            // instead of being looked up as a custom one.
            isKnown = KnownProperty(ObjectKind::Provider, a.selector);
        } else if (auto d = m_Devices.find(object); d != m_Devices.end()) {
            handle = d->second->handle;
            isKnown = KnownProperty(ObjectKind::Device, a.selector);
        } else if (auto s = m_Streams.find(object); s != m_Streams.end()) {
            handle = s->second->handle;
            formats = s->second->formats;
            isStream = true;
            isKnown = KnownProperty(ObjectKind::Stream, a.selector);
        }
    }
    NSRef<NSMutableDictionary> values = NewDictionary();
    if (isStream && a.selector == kCMIOStreamPropertyFormatDescription) {
        Format wanted;
        if (kind != kKindFormat || !DecodeFormat(v, wanted)) {
            request.Reply(kCMIODeviceUnsupportedFormatError);
            return;
        }
        // The first format with the same codec, width and height wins; frame durations are not
        // compared. If formats 1 and 2 are both 1280 by 720 in the wanted codec, index 1 is sent.
        long long index = -1;
        for (size_t i = 0; i < formats.size() && index < 0; ++i)
            if (formats[i].codec == wanted.codec && formats[i].width == wanted.width &&
                formats[i].height == wanted.height)
                index = static_cast<long long>(i);
        if (index < 0) {
            request.Reply(kCMIODeviceUnsupportedFormatError);
            return;
        }
        Put(values.get(), CMIOExtensionPropertyStreamActiveFormatIndex, Number(index).get());
    } else if (isStream && a.selector == kCMIOStreamPropertyFrameRate) {
        double rate = 0;
        // Written as !(rate > 0) so that NaN is refused along with zero and negative rates, since
        // comparisons with NaN are false. This has to happen before the division and rounding
        // below.
        if (kind != kKindF64 || !v || CFGetTypeID(v) != CFNumberGetTypeID() ||
            !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &rate) || !(rate > 0) ||
            rate > 1000) {
            request.Reply(kCMIOHardwareIllegalOperationError);
            return;
        }
        // The rate becomes a frame duration in billionths of a second, rounded to the nearest: 30
        // gives 33333333 and the upper limit of 1000 gives 1000000. RateOf turns such a duration
        // back when the rate is read.
        CFDictionaryRef duration =
            CMTimeCopyAsDictionary(CMTimeMake(std::llround(1e9 / rate), 1000000000), nullptr);
        Put(values.get(), CMIOExtensionPropertyStreamFrameDuration, duration);
        // CMTimeCopyAsDictionary returns an owned reference, which is given up here.
        CFRelease(duration);
    } else if (isKnown) {
        request.Reply(kCMIOHardwareIllegalOperationError); // read only
        return;
    } else {
        // Selectors the service does not know are looked up with the extension, and must be among
        // the names it offers for this object.
        const std::string name = CustomName(a);
        if (name.empty() || !Available(provider, handle, name)) {
            request.Reply(kCMIOHardwareUnknownPropertyError);
            return;
        }
        // Custom properties are written as raw bytes only, so another kind is refused even if the
        // extension returned a string or number when read.
        if (kind != kKindData || !v || CFGetTypeID(v) != CFDataGetTypeID()) {
            request.Reply(kCMIOHardwareBadPropertySizeError);
            return;
        }
        PutNamed(values.get(), name, v);
    }
    // Fetched only now, because the extension may have disconnected while Available was waiting.
    std::shared_ptr<pyxa_ipc::Connection> connection = ConnectionOf(provider);
    if (!connection) {
        request.Reply(kCMIOHardwareNotRunningError);
        return;
    }
    NSRef<NSMutableDictionary> call = NewDictionary();
    Put(call.get(), "h", static_cast<long long>(handle));
    Put(call.get(), "values", values.get());
    // The writing client's identity goes along, so the extension can tell whose request it is.
    PutClient(call.get(), *client->identity);
    pyxa_ipc::Result r = connection->Request(kHostSet, call.get(), kExtensionTimeout);
    // The same mapping as in AskExtension: the extension's own refusal keeps its code and text,
    // and other failures become not running.
    if (r.status == pyxa_ipc::kOk)
        request.Reply(kCMIOHardwareNoError);
    else
        ReplyError(request, r.status == kExtensionError ? kExtensionError : kCMIOHardwareNotRunningError,
                   ErrorText(BodyOf(r)));
}

// Tells a client whether a property exists and whether it can be written. Known selectors are
// answered from the service's tables without a request; others take up to two requests to the
// extension, made after the lock is released.
void CameraService::PropertyInfo(CFDictionaryRef body, pyxa_ipc::IncomingRequest& request)
{
    long long objectNumber = 0;
    Address a;
    if (!GetInt(body, "o", objectNumber) || !GetAddress(body, a)) {
        request.Reply(kCMIOHardwareIllegalOperationError);
        return;
    }
    const CMIOObjectID object = static_cast<CMIOObjectID>(objectNumber);
    std::shared_ptr<Provider> provider;
    uint64_t handle = 0;
    bool has = false, settable = false, custom = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (auto p = m_Providers.find(object); p != m_Providers.end() && p->second->registered) {
            provider = p->second;
            // The provider and handle are noted even for known selectors, because only the custom
            // route below needs them and it runs without the lock.
            handle = provider->handle;
            has = KnownProperty(ObjectKind::Provider, a.selector);
        } else if (auto d = m_Devices.find(object); d != m_Devices.end()) {
            provider = m_Providers[d->second->provider];
            handle = d->second->handle;
            has = KnownProperty(ObjectKind::Device, a.selector);
        } else if (auto s = m_Streams.find(object); s != m_Streams.end()) {
            provider = m_Providers[s->second->provider];
            handle = s->second->handle;
            // A stream's format and rate are the two standard properties a client writes.
            settable = a.selector == kCMIOStreamPropertyFormatDescription ||
                       a.selector == kCMIOStreamPropertyFrameRate;
            // For providers and devices the known properties stay unsettable, which matches the
            // refusal in SetProperty.
            has = KnownProperty(ObjectKind::Stream, a.selector);
        } else {
            request.Reply(kCMIOHardwareBadObjectError);
            return;
        }
        // A selector the service does not know may still be a custom property, which only the
        // extension can confirm.
        custom = !has;
    }
    if (custom) {
        const std::string name = CustomName(a);
        has = !name.empty() && Available(provider, handle, name);
        if (has) {
            NSRef<const NSObject> value;
            bool readOnly = false;
            // The read-only mark comes with the value, so the property is read just for that and
            // the value is discarded. If the read fails the property is reported as settable, and
            // the decision falls to the extension when a write arrives.
            settable = AskExtension(provider, handle, name, value, &readOnly, nullptr) == kCMIOHardwareNoError
                           ? !readOnly
                           : true;
        }
    }
    NSRef<NSMutableDictionary> reply = NewDictionary();
    PutBool(reply.get(), "has", has);
    PutBool(reply.get(), "settable", settable);
    request.Reply(kCMIOHardwareNoError, reply.get());
}

} // namespace pyxa_camera_service

/*
 * Turns encoded commands from the application into published or withdrawn virtual cameras.
 * setProviderProperties takes the command data out of a property write; handleCommand checks the
 * writer, decodes a dictionary and calls addDevice, removeDevice or removeAllDevices. Those work
 * under m_Registry on two records, the devices the provider publishes and the deviceSource map
 * from uuid to camera. A "connect" command starts the watch on the writer's process, whose end
 * arrives on the watchdog's thread and also leads to removeAllDevices.
 */
#include "PyxaVirtualWebcamProviderSource.h"

#include "Errors.h"

#include <CoreFoundation/CFUUID.h>
#include <Foundation/Foundation.h>
#include <os/log.h>

namespace {

// stringWithUTF8String gives null for bytes that are not valid UTF-8; the fallback literal lets
// callers use the result without a null check. The text passes through c_str(), so it ends at the
// first zero byte.
NSRef<NSString> Text(const std::string& s)
{
    NSRef<NSString> t = NSString::stringWithUTF8String(s.c_str());
    return t ? t : NSString::stringWithUTF8String("");
}

// Accepts null and only reads the error: the caller still owns it and releases it afterwards. The
// copied description is owned here, so it is released once its text is in `out`.
std::string ErrorDescription(CFErrorRef error)
{
    if (!error)
        return "unknown error";
    CFStringRef text = CFErrorCopyDescription(error);
    std::string out = text ? text->utf8() : "unknown error";
    if (text)
        CFRelease(text);
    return out;
}

// The main bundle's "short version (build)", empty when either is missing.
std::string VersionText()
{
    CFBundleRef bundle = CFBundleGetMainBundle();
    CFDictionaryRef info = bundle ? CFBundleGetInfoDictionary(bundle) : nullptr;
    if (!info)
        return std::string();
    // CFDictionaryGetValue returns borrowed values, so neither is released. An information
    // dictionary can hold values of other types, hence the type checks before the casts to
    // CFStringRef.
    CFTypeRef shortVersion = CFDictionaryGetValue(info, CFSTR("CFBundleShortVersionString"));
    CFTypeRef build = CFDictionaryGetValue(info, CFSTR("CFBundleVersion"));
    if (!shortVersion || !build || CFGetTypeID(shortVersion) != CFStringGetTypeID() ||
        CFGetTypeID(build) != CFStringGetTypeID())
        return std::string();
    // For example, "1.2" and "34" give "1.2(34)", with no space before the bracket.
    return static_cast<CFStringRef>(shortVersion)->utf8() + "(" + static_cast<CFStringRef>(build)->utf8() +
           ")";
}

// The result is borrowed from the dictionary, so it must not outlive it; in handleCommand `root`
// keeps it alive. A missing key gives null, so test the result before asking for its type.
const NSObject* ValueFor(const NSDictionary* d, const char* key)
{
    return d->objectForKey(Text(key).get());
}

// Null counts as "not a string", so a missing key and a value of the wrong type take the same
// error path in handleCommand.
bool IsString(const NSObject* o)
{
    return o && o->typeID() == CFStringGetTypeID();
}

} // namespace

std::shared_ptr<PyxaVirtualWebcamProviderSource>
PyxaVirtualWebcamProviderSource::Create(dispatch_queue_t clientQueue)
{
    std::shared_ptr<PyxaVirtualWebcamProviderSource> p(new PyxaVirtualWebcamProviderSource());
    // The watchdog is destroyed first and waits for its worker, so its callbacks never outlive
    // the provider source.
    PyxaVirtualWebcamProviderSource* self = p.get();
    // The callbacks hold a raw pointer because a captured shared pointer would make the object own
    // itself through pid_watchdog and never be destroyed. The process to watch is named only
    // later, by watch() in the "connect" command.
    p->pid_watchdog = PidWatchdog::Create([self](intptr_t status) { self->PidNotification(status); },
                                          [self] { self->PidErrorNotification(); });
    p->provider = CMIOExtensionProvider::providerWithSource(p, clientQueue);
    return p;
}

// The body runs before any member is destroyed, so a callback still in progress finds provider,
// m_Registry and deviceSource intact while the reset waits for the worker.
PyxaVirtualWebcamProviderSource::~PyxaVirtualWebcamProviderSource()
{
    pid_watchdog.reset();
}

// The exit status is ignored: however the application ended, nobody is left to feed its cameras or
// to destroy them by command.
void PyxaVirtualWebcamProviderSource::PidNotification(intptr_t)
{
    removeAllDevices();
    os_log(OS_LOG_DEFAULT, "Application exited");
}

void PyxaVirtualWebcamProviderSource::PidErrorNotification()
{
    os_log(OS_LOG_DEFAULT, "Got error while watching app");
}

// Clients are not tracked here. Rights are checked where they are used: per command in
// handleCommand and per stream in authorizedToStartStream.
void PyxaVirtualWebcamProviderSource::connect(const CMIOExtensionClientRef&) {}

void PyxaVirtualWebcamProviderSource::disconnect(const CMIOExtensionClientRef&) {}

std::set<CMIOExtensionProperty> PyxaVirtualWebcamProviderSource::availableProperties()
{
    return {CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName,
            CMIOExtensionPropertyProvider_version, CMIOExtensionPropertyProvider_camera_cmd};
}

CMIOExtensionProviderProperties
PyxaVirtualWebcamProviderSource::providerProperties(const std::set<CMIOExtensionProperty>& properties)
{
    CMIOExtensionProviderProperties p;
    if (properties.count(CMIOExtensionPropertyProviderManufacturer))
        p.setManufacturer(std::string("Vendraco"));
    if (properties.count(CMIOExtensionPropertyProviderName))
        p.setName(std::string("PyxaWebcamProvider"));
    if (properties.count(CMIOExtensionPropertyProvider_version))
        p.setPropertyState(CMIOExtensionPropertyProvider_version,
                           CMIOExtensionPropertyState::stateWithValue(Text(VersionText())));
    // Commands travel only by writes, so a read gets this fixed text. The minus one keeps the
    // terminating zero out of the data.
    if (properties.count(CMIOExtensionPropertyProvider_camera_cmd)) {
        static const char kPlaceholder[] = "This is not a property you are looking for";
        p.setPropertyState(CMIOExtensionPropertyProvider_camera_cmd,
                           CMIOExtensionPropertyState::stateWithValue(
                               NSData::dataWithBytes(kPlaceholder, sizeof kPlaceholder - 1)));
    }
    return p;
}

void PyxaVirtualWebcamProviderSource::setProviderProperties(const CMIOExtensionProviderProperties& properties)
{
    // A write that lacks the command property, or carries something other than data in it, is
    // ignored and does not fail. The type check must come before the cast to NSData.
    const CMIOExtensionPropertyState* command = properties.stateFor(CMIOExtensionPropertyProvider_camera_cmd);
    if (!command || !command->value() || command->value()->typeID() != CFDataGetTypeID())
        return;
    if (!handleCommand(static_cast<const NSData*>(command->value().get()), properties.writer))
        throw Errors(Errors::UnknownPropertyError, "Command failed");
}

// Decodes a dictionary whose "cmd" string picks the action and whose other keys are its arguments.
// Every Errors thrown inside the try block is logged and becomes false, which
// setProviderProperties turns into a failed write. The number in an "Error N" message tells which
// check failed, so keep the numbers distinct when adding commands.
bool PyxaVirtualWebcamProviderSource::handleCommand(const NSData* encoded,
                                                    const CMIOExtensionClientRef& writer)
{
    // Only the application may create, destroy or watch: no other process may publish cameras
    // under names of its choosing or make the application's cameras go away.
    if (!writer || !writer->isApplication()) {
        os_log_error(OS_LOG_DEFAULT, "Error: command from process %d refused: it is not the application",
                     writer ? writer->pid() : 0);
        return false;
    }
    try {
        // Decoding is limited to these classes, so an argument of a new type needs its class added
        // here as well as a check below.
        static const std::set<Class> allowed{NSClassFromString("NSDictionary"), NSClassFromString("NSString"),
                                             NSClassFromString("NSArray"), NSClassFromString("NSNumber")};
        std::string decodingError;
        NSRef<NSObject> root = NSKeyedUnarchiver::unarchivedObjectOfClasses(allowed, encoded, &decodingError);
        // A decoder message is thrown so that it reaches the log; a null root without a message,
        // or a root that is not a dictionary, just returns false.
        if (!root && !decodingError.empty())
            throw Errors(Errors::UnknownPropertyError, decodingError);
        if (!root || root->typeID() != CFDictionaryGetTypeID())
            return false;
        auto dict = static_cast<const NSDictionary*>(root.get());
        const NSObject* cmd = ValueFor(dict, "cmd");
        if (!IsString(cmd))
            throw Errors(Errors::UnknownPropertyError, "Error 1");
        const std::string& command = static_cast<const NSString*>(cmd)->utf8();
        if (command == "connect") {
            if (!pid_watchdog)
                return false;
            const NSObject* pid = ValueFor(dict, "pid");
            if (!pid || pid->typeID() != CFNumberGetTypeID())
                throw Errors(Errors::UnknownPropertyError, "Error 2");
            // The process to watch is the writer's own, as the service knows it; the number in
            // the command is only checked.
            const int32_t claimed = static_cast<int32_t>(static_cast<const NSNumber*>(pid)->longLongValue());
            if (claimed != writer->pid())
                os_log(OS_LOG_DEFAULT, "connect: pid %d in the command, %d is the writer", claimed,
                       writer->pid());
            const bool res = pid_watchdog->watch(writer->pid());
            os_log(OS_LOG_DEFAULT, "res=%{bool}d", res);
            return res;
        }
        if (command == "create_device") {
            const NSObject* name = ValueFor(dict, "name");
            if (!IsString(name))
                throw Errors(Errors::UnknownPropertyError, "Error 3");
            const NSObject* uuid = ValueFor(dict, "uuid");
            if (!IsString(uuid))
                throw Errors(Errors::UnknownPropertyError, "Error 4");
            const NSObject* list = ValueFor(dict, "resolutions");
            if (!list || list->typeID() != CFArrayGetTypeID())
                throw Errors(Errors::UnknownPropertyError, "Error 5");
            auto array = static_cast<const NSArray*>(list);
            std::vector<VideoResolutionType> resolutions;
            for (size_t i = 0; i < array->count(); ++i) {
                const NSObject* n = array->objectAtIndex(i);
                if (!n || n->typeID() != CFNumberGetTypeID())
                    throw Errors(Errors::UnknownPropertyError, "Error 5");
                // Numbers of 8 and above are skipped, while an element that is not a number fails
                // the whole command. A small negative number becomes huge in the unsigned cast and
                // is skipped too: 2, 9, -1 leaves only 2, as -1 turns into 4294967295.
                const uint32_t value =
                    static_cast<uint32_t>(static_cast<const NSNumber*>(n)->longLongValue());
                if (value < 8)
                    resolutions.push_back(static_cast<VideoResolutionType>(value));
            }
            return addDevice(static_cast<const NSString*>(name)->utf8(),
                             static_cast<const NSString*>(uuid)->utf8(), resolutions);
        }
        if (command == "destroy_device") {
            const NSObject* uuid = ValueFor(dict, "uuid");
            if (!IsString(uuid))
                throw Errors(Errors::UnknownPropertyError, "Error 6");
            // An unknown uuid is not an error, so destroying the same camera twice succeeds both
            // times.
            removeDevice(static_cast<const NSString*>(uuid)->utf8());
            return true;
        }
        if (command == "destroy_all_devices") {
            removeAllDevices();
            return true;
        }
        throw Errors(Errors::UnknownPropertyError, "Error 0");
    } catch (const Errors& e) {
        NSRef<NSString> description = Text(e.description());
        os_log_error(OS_LOG_DEFAULT, "Error: %@", description.get());
        os_log(OS_LOG_DEFAULT, "Error test %s %@ ", e.localizedDescription().c_str(), encoded);
        return false;
    }
}

bool PyxaVirtualWebcamProviderSource::addDevice(const std::string& name, const std::string& uuid,
                                                const std::vector<VideoResolutionType>& resolutions)
{
    // The new camera is made before the lock is taken and before the old one is touched, so a
    // failed Create leaves an existing camera with this uuid in place.
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> device =
        PyxaVirtualWebcamDeviceSource::Create(name, uuid, resolutions);
    if (!device)
        return false;
    std::lock_guard<std::mutex> lock(m_Registry);
    // A camera created again replaces the one before, so that no camera stays published without
    // an entry that could remove it.
    if (auto old = deviceSource.find(uuid); old != deviceSource.end()) {
        // The old camera is removed inline because removeDevice would lock m_Registry again, and a
        // std::mutex must not be locked twice by one thread. The provider is asked first, while
        // the map entry still holds the device it needs.
        CFErrorRef error = nullptr;
        if (!provider->removeDevice(old->second->device, &error)) {
            os_log(OS_LOG_DEFAULT, " Error removing %s : %s", uuid.c_str(), ErrorDescription(error).c_str());
            CFRelease(error);
        }
        deviceSource.erase(old);
    }
    deviceSource[uuid] = device;
    CFErrorRef error = nullptr;
    if (!provider->addDevice(deviceSource[uuid]->device, &error)) {
        os_log(OS_LOG_DEFAULT, "Error adding %s : %s", name.c_str(), ErrorDescription(error).c_str());
        CFRelease(error);
        return false;
    }
    return true;
}

// Withdraws the device from the provider, then drops the registry's reference to the camera. The
// iterator stays valid in between because the lock is held throughout.
void PyxaVirtualWebcamProviderSource::removeDevice(const std::string& uuid)
{
    std::lock_guard<std::mutex> lock(m_Registry);
    auto it = deviceSource.find(uuid);
    if (it == deviceSource.end())
        return;
    CFErrorRef error = nullptr;
    if (!provider->removeDevice(it->second->device, &error)) {
        os_log(OS_LOG_DEFAULT, " Error removing %s : %s", uuid.c_str(), ErrorDescription(error).c_str());
        CFRelease(error);
    }
    deviceSource.erase(it);
}

// Goes by the provider's own list of devices instead of the map, then empties the map. One refused
// removal is logged and does not stop the others. Both the watchdog's thread and the command path
// come through here.
void PyxaVirtualWebcamProviderSource::removeAllDevices()
{
    std::lock_guard<std::mutex> lock(m_Registry);
    for (const std::shared_ptr<CMIOExtensionDevice>& d : provider->devices()) {
        CFErrorRef error = nullptr;
        if (!provider->removeDevice(d, &error)) {
            NSRef<NSString> text = Text(d->localizedName());
            os_log(OS_LOG_DEFAULT, "Error removing %@ : %s", text.get(), ErrorDescription(error).c_str());
            CFRelease(error);
        }
    }
    deviceSource.clear();
}

// Null for an unknown uuid. The returned shared pointer is copied under the lock, so the camera
// stays alive for the caller even if it is removed from the registry right after.
std::shared_ptr<PyxaVirtualWebcamDeviceSource>
PyxaVirtualWebcamProviderSource::deviceFor(const std::string& uuid)
{
    std::lock_guard<std::mutex> lock(m_Registry);
    auto it = deviceSource.find(uuid);
    return it == deviceSource.end() ? nullptr : it->second;
}

size_t PyxaVirtualWebcamProviderSource::deviceCount()
{
    std::lock_guard<std::mutex> lock(m_Registry);
    return deviceSource.size();
}

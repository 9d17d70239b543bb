// The extension interface's value classes and platform objects.
#include "HostLink.h"

#include <os/log.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

// Providers, devices and streams draw from this one counter, because HostLink::PropertiesChanged
// gets a bare handle with no word on which kind of object it names. A provider built first gets 1,
// its device 2 and a stream 3; counting starts at 1, so 0 is not handed out.
std::atomic<uint64_t> g_NextHandle{1};

uint64_t NewHandle()
{
    return g_NextHandle.fetch_add(1);
}

// Callers may pass a null `error` when they don't want the reason, and then no error object is
// created. Otherwise the caller receives one it owns and must release.
void SetError(CFErrorRef* error, const std::string& text)
{
    if (!error)
        return;
    *error = pyxa_cmio::MakeError(text);
}

// Guards g_NextFd, which ServeNextProviderOn fills and startServiceWithProvider empties, possibly
// on different threads.
std::mutex g_NextFdMutex;
// A one-place slot for the socket of the next provider to start; -1 means empty. While a
// descriptor sits here, the slot owns it.
int g_NextFd = -1;

} // namespace

// ---- property values ----

CMIOExtensionPropertyState CMIOExtensionPropertyState::stateWithValue(NSRef<const NSObject> value)
{
    CMIOExtensionPropertyState s;
    s.m_Value = std::move(value);
    return s;
}

CMIOExtensionPropertyState
CMIOExtensionPropertyState::stateWithValue(NSRef<const NSObject> value,
                                           CMIOExtensionPropertyAttributes attributes)
{
    CMIOExtensionPropertyState s = stateWithValue(std::move(value));
    s.m_Attributes = attributes;
    return s;
}

// An empty `state` removes the entry. That differs from storing a state whose value is null, which
// stateFor still finds.
void CMIOExtensionProperties::setPropertyState(const CMIOExtensionProperty& property,
                                               std::optional<CMIOExtensionPropertyState> state)
{
    if (state)
        propertiesDictionary[property] = std::move(*state);
    else
        propertiesDictionary.erase(property);
}

// Returns a pointer into the dictionary, or null when the property has no entry. It must not be
// used after that entry is erased or this object is gone.
const CMIOExtensionPropertyState*
CMIOExtensionProperties::stateFor(const CMIOExtensionProperty& property) const
{
    auto it = propertiesDictionary.find(property);
    return it == propertiesDictionary.end() ? nullptr : &it->second;
}

std::optional<std::string> CMIOExtensionProperties::stringFor(const char* property) const
{
    const CMIOExtensionPropertyState* s = stateFor(property);
    // The type is checked before the cast below, so a missing entry, a null value and a value of
    // another type all read as nothing.
    if (!s || !s->value() || CFGetTypeID(s->value().get()) != CFStringGetTypeID())
        return std::nullopt;
    return static_cast<CFStringRef>(s->value().get())->utf8();
}

// Gives nothing unless the value is a number that converts to long long. CFNumberGetValue reports
// a lossy conversion as a failure, so a stored 29.5 yields nothing rather than 29.
std::optional<long long> CMIOExtensionProperties::numberFor(const char* property) const
{
    const CMIOExtensionPropertyState* s = stateFor(property);
    long long v = 0;
    if (!s || !s->value() || CFGetTypeID(s->value().get()) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(s->value().get()), kCFNumberLongLongType, &v))
        return std::nullopt;
    return v;
}

std::optional<CMTime> CMIOExtensionProperties::timeFor(const char* property) const
{
    const CMIOExtensionPropertyState* s = stateFor(property);
    if (!s || !s->value() || CFGetTypeID(s->value().get()) != CFDictionaryGetTypeID())
        return std::nullopt;
    const CMTime t = CMTimeMakeFromDictionary(static_cast<CFDictionaryRef>(s->value().get()));
    // A dictionary that doesn't describe a time comes back from CoreMedia as an invalid CMTime, so
    // the type check alone is not enough.
    if (CMTIME_IS_INVALID(t))
        return std::nullopt;
    return t;
}

void CMIOExtensionProperties::setString(const char* property, const std::optional<std::string>& value)
{
    if (!value) {
        propertiesDictionary.erase(property);
        return;
    }
    NSRef<NSString> s = NSString::stringWithUTF8String(value->c_str());
    propertiesDictionary[property] = CMIOExtensionPropertyState::stateWithValue(std::move(s));
}

void CMIOExtensionProperties::setNumber(const char* property, const std::optional<long long>& value)
{
    if (!value) {
        propertiesDictionary.erase(property);
        return;
    }
    propertiesDictionary[property] =
        CMIOExtensionPropertyState::stateWithValue(NSNumber::numberWithLongLong(*value));
}

void CMIOExtensionProperties::setTime(const char* property, const std::optional<CMTime>& value)
{
    if (!value) {
        propertiesDictionary.erase(property);
        return;
    }
    // The Copy function returns a reference the caller owns. adopt takes that one over without a
    // further retain, which would leak the dictionary.
    propertiesDictionary[property] = CMIOExtensionPropertyState::stateWithValue(
        NSRef<const NSObject>::adopt(CMTimeCopyAsDictionary(*value, nullptr)));
}

// ---- stream formats ----

std::shared_ptr<CMIOExtensionStreamFormat>
CMIOExtensionStreamFormat::streamFormatWithFormatDescription(CMFormatDescriptionRef formatDescription,
                                                             CMTime maxFrameDuration, CMTime minFrameDuration,
                                                             std::vector<CMTime> validFrameDurations)
{
    // The constructor retains the description and CFRetain must not be given null, so a missing
    // one is refused here with a null format.
    if (!formatDescription)
        return nullptr;
    return std::shared_ptr<CMIOExtensionStreamFormat>(new CMIOExtensionStreamFormat(
        formatDescription, maxFrameDuration, minFrameDuration, std::move(validFrameDurations)));
}

CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(CMFormatDescriptionRef d, CMTime max, CMTime min,
                                                     std::vector<CMTime> valid)
    : m_Description(static_cast<CMFormatDescriptionRef>(CFRetain(d))), m_Max(max), m_Min(min),
      m_Valid(std::move(valid))
{
}

// Balances the CFRetain in the constructor.
CMIOExtensionStreamFormat::~CMIOExtensionStreamFormat()
{
    CFRelease(m_Description);
}

namespace {
// Compares the fields, not the length of time they stand for: 1/30 and 2/60 last equally long but
// count as different here, since 1 is not 2 and 30 is not 60. The epoch is left out of the
// comparison.
bool SameTime(CMTime a, CMTime b)
{
    return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags;
}
} // namespace

bool CMIOExtensionStreamFormat::isEqual(const CMIOExtensionStreamFormat& other) const
{
    if (!CMFormatDescriptionEqual(m_Description, other.m_Description) || !SameTime(m_Max, other.m_Max) ||
        !SameTime(m_Min, other.m_Min) || m_Valid.size() != other.m_Valid.size())
        return false;
    // Compared place by place, so the same durations in another order make the formats unequal.
    // The sizes were found equal above, which keeps the index within both lists.
    for (size_t i = 0; i < m_Valid.size(); ++i)
        if (!SameTime(m_Valid[i], other.m_Valid[i]))
            return false;
    return true;
}

// ---- provider ----

std::shared_ptr<CMIOExtensionProvider>
CMIOExtensionProvider::providerWithSource(std::shared_ptr<CMIOExtensionProviderSource> source,
                                          dispatch_queue_t clientQueue)
{
    return std::shared_ptr<CMIOExtensionProvider>(new CMIOExtensionProvider(source, clientQueue));
}

// The source is held weakly, so whoever creates the provider must keep the source alive for as
// long as it should answer. Devices and streams treat their sources the same way.
CMIOExtensionProvider::CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                                             dispatch_queue_t queue)
    : m_Source(std::move(source)), m_ClientQueue(queue), m_Handle(NewHandle())
{
    // Either branch leaves the provider with one reference of its own, on the caller's queue or on
    // a new serial one, so the destructor can release without knowing which it was.
    if (m_ClientQueue)
        dispatch_retain(m_ClientQueue);
    else
        m_ClientQueue = dispatch_queue_create("CMIOExtensionProvider.client", DISPATCH_QUEUE_SERIAL);
}

CMIOExtensionProvider::~CMIOExtensionProvider()
{
    // The link runs the service's calls on the client queue, so it is stopped before the queue is
    // released. The link holds the provider only weakly; without that the two would keep each
    // other alive and this destructor would not run.
    if (m_Link)
        m_Link->Stop();
    dispatch_release(m_ClientQueue);
}

// Takes the socket left by ServeNextProviderOn if there is one, otherwise the descriptor number in
// the environment. Only in the second case is the process tied to the connection: it exits when no
// link can be made. In the first case a failure is logged and the provider is left without a link.
void CMIOExtensionProvider::startServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider)
{
    if (!provider)
        return;
    int fd = -1;
    bool endProcessOnClose = false;
    {
        std::lock_guard<std::mutex> lock(g_NextFdMutex);
        // Takes the descriptor and leaves -1 behind in one step under the lock, so two providers
        // starting together cannot both get it.
        std::swap(fd, g_NextFd);
    }
    if (fd < 0) {
        const char* named = std::getenv(pyxa_cmio_wire::kServiceFdVariable);
        char* end = nullptr;
        const long value = named ? std::strtol(named, &end, 10) : -1;
        // The whole text must be a number: "7" gives 7, while "7x" stops at the x and an empty
        // text has no digits, so both are refused. The upper bound is 1048576; it also catches a
        // number too large for strtol, which returns LONG_MAX, and keeps the cast to int below
        // from losing anything.
        if (!named || !*named || *end || value < 0 || value > 1 << 20) {
            os_log_error(OS_LOG_DEFAULT,
                         "CMIOExtensionProvider: not started by the camera service (%s unset)",
                         pyxa_cmio_wire::kServiceFdVariable);
            std::exit(EXIT_FAILURE);
        }
        fd = static_cast<int>(value);
        // The descriptor now belongs to this provider. Removing the variable keeps a later start,
        // or a child process, from taking the same number for a live socket. A later start
        // therefore needs ServeNextProviderOn first, or it ends the process above.
        unsetenv(pyxa_cmio_wire::kServiceFdVariable);
        endProcessOnClose = true;
    }
    std::string error;
    std::shared_ptr<pyxa_cmio::HostLink> link =
        pyxa_cmio::HostLink::Start(provider, pyxa_ipc::Fd(fd), endProcessOnClose, &error);
    if (!link) {
        os_log_error(OS_LOG_DEFAULT, "CMIOExtensionProvider: cannot reach the camera service: %s",
                     error.c_str());
        if (endProcessOnClose)
            std::exit(EXIT_FAILURE);
        return;
    }
    std::lock_guard<std::mutex> lock(provider->m_Mutex);
    provider->m_Link = std::move(link);
}

void CMIOExtensionProvider::stopServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider)
{
    std::shared_ptr<pyxa_cmio::HostLink> link;
    {
        std::lock_guard<std::mutex> lock(provider->m_Mutex);
        // Once moved out, link() returns null and later notifications are dropped. Stop then runs
        // without the lock, so calls that need m_Mutex are not held up by it.
        link = std::move(provider->m_Link);
    }
    if (link)
        link->Stop();
}

// Hands out a shared reference, so a link in use survives a stopServiceWithProvider on another
// thread until the caller lets go of it.
std::shared_ptr<pyxa_cmio::HostLink> CMIOExtensionProvider::link() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Link;
}

std::vector<std::shared_ptr<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Devices;
}

// Claims the device, records it, then publishes it if a link exists. Without a link, recording is
// all that happens and the call succeeds. When publishing fails, both earlier steps are undone, so
// the device can be added again.
bool CMIOExtensionProvider::addDevice(const std::shared_ptr<CMIOExtensionDevice>& device, CFErrorRef* error)
{
    if (!device) {
        SetError(error, "No device");
        return false;
    }
    {
        std::lock_guard<std::mutex> deviceLock(device->m_Mutex);
        // Test and claim happen under one hold of the device's lock, so two providers cannot both
        // take it. Adding the same device twice also fails here. A device whose provider has been
        // destroyed counts as free, because the weak reference has expired.
        if (!device->m_Provider.expired()) {
            SetError(error, "The device already belongs to a provider");
            return false;
        }
        device->m_Provider = weak_from_this();
    }
    std::shared_ptr<pyxa_cmio::HostLink> link;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Devices.push_back(device);
        // Read under the same lock as the insertion, but used after it is released: devices() and
        // link() stay available during the call to the service.
        link = m_Link;
    }
    std::string why;
    if (link && !link->PublishDevice(device, &why)) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Devices.erase(std::find(m_Devices.begin(), m_Devices.end(), device));
        }
        std::lock_guard<std::mutex> deviceLock(device->m_Mutex);
        device->m_Provider.reset();
        SetError(error, why);
        return false;
    }
    return true;
}

bool CMIOExtensionProvider::removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device,
                                         CFErrorRef* error)
{
    std::shared_ptr<pyxa_cmio::HostLink> link;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = std::find(m_Devices.begin(), m_Devices.end(), device);
        // A null device ends here as well, since addDevice lets none into the list.
        if (it == m_Devices.end()) {
            SetError(error, "The device does not belong to this provider");
            return false;
        }
        m_Devices.erase(it);
        link = m_Link;
    }
    {
        std::lock_guard<std::mutex> deviceLock(device->m_Mutex);
        device->m_Provider.reset();
    }
    std::string why;
    if (link && !link->UnpublishDevice(*device, &why)) {
        // Gone from the provider either way: the service forgets it with the connection.
        SetError(error, why);
        return false;
    }
    return true;
}

// Without a link the change is dropped, not kept for a later connection.
void CMIOExtensionProvider::notifyPropertiesChanged(const CMIOExtensionPropertyStates& states)
{
    if (std::shared_ptr<pyxa_cmio::HostLink> l = link())
        l->PropertiesChanged(m_Handle, states);
}

// ---- device ----

std::shared_ptr<CMIOExtensionDevice>
CMIOExtensionDevice::deviceWithLocalizedName(std::string localizedName, std::string deviceID,
                                             std::string legacyDeviceID,
                                             std::shared_ptr<CMIOExtensionDeviceSource> source)
{
    return std::shared_ptr<CMIOExtensionDevice>(new CMIOExtensionDevice(
        std::move(localizedName), std::move(deviceID), std::move(legacyDeviceID), source));
}

CMIOExtensionDevice::CMIOExtensionDevice(std::string name, std::string deviceID, std::string legacyID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : m_Name(std::move(name)), m_DeviceID(std::move(deviceID)), m_LegacyID(std::move(legacyID)),
      m_Source(std::move(source)), m_Handle(NewHandle())
{
}

std::shared_ptr<CMIOExtensionProvider> CMIOExtensionDevice::provider() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Provider.lock();
}

// Returns a copy, so the caller can walk the list without the lock while streams are added or
// removed.
std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Streams;
}

// Follows the same steps as addDevice, one level down: claim, record, publish, and undo on
// failure. A stream added before its device has a provider, or before that provider has a link, is
// only recorded.
bool CMIOExtensionDevice::addStream(const std::shared_ptr<CMIOExtensionStream>& stream, CFErrorRef* error)
{
    if (!stream) {
        SetError(error, "No stream");
        return false;
    }
    {
        std::lock_guard<std::mutex> streamLock(stream->m_Mutex);
        if (!stream->m_Device.expired()) {
            SetError(error, "The stream already belongs to a device");
            return false;
        }
        stream->m_Device = weak_from_this();
    }
    // Declared outside the locked block on purpose of lifetime: should this become the last
    // reference to the provider, its destructor, which stops the link, runs after the device's
    // lock is released.
    std::shared_ptr<CMIOExtensionProvider> owner;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Streams.push_back(stream);
        owner = m_Provider.lock();
    }
    std::shared_ptr<pyxa_cmio::HostLink> link = owner ? owner->link() : nullptr;
    std::string why;
    if (link && !link->PublishStream(*this, stream, &why)) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Streams.erase(std::find(m_Streams.begin(), m_Streams.end(), stream));
        }
        std::lock_guard<std::mutex> streamLock(stream->m_Mutex);
        stream->m_Device.reset();
        SetError(error, why);
        return false;
    }
    return true;
}

bool CMIOExtensionDevice::removeStream(const std::shared_ptr<CMIOExtensionStream>& stream, CFErrorRef* error)
{
    std::shared_ptr<CMIOExtensionProvider> owner;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = std::find(m_Streams.begin(), m_Streams.end(), stream);
        if (it == m_Streams.end()) {
            SetError(error, "The stream does not belong to this device");
            return false;
        }
        m_Streams.erase(it);
        owner = m_Provider.lock();
    }
    {
        std::lock_guard<std::mutex> streamLock(stream->m_Mutex);
        stream->m_Device.reset();
    }
    std::shared_ptr<pyxa_cmio::HostLink> link = owner ? owner->link() : nullptr;
    std::string why;
    if (link && !link->UnpublishStream(*stream, &why)) {
        // The stream is already detached from the device at this point. False means that the
        // service call failed, not that the stream is still in place.
        SetError(error, why);
        return false;
    }
    return true;
}

void CMIOExtensionDevice::notifyPropertiesChanged(const CMIOExtensionPropertyStates& states)
{
    std::shared_ptr<CMIOExtensionProvider> owner = provider();
    if (std::shared_ptr<pyxa_cmio::HostLink> l = owner ? owner->link() : nullptr)
        l->PropertiesChanged(m_Handle, states);
}

// ---- stream ----

std::shared_ptr<CMIOExtensionStream> CMIOExtensionStream::streamWithLocalizedName(
    std::string localizedName, std::string streamID, CMIOExtensionStreamDirection direction,
    CMIOExtensionStreamClockType clockType, std::shared_ptr<CMIOExtensionStreamSource> source)
{
    return std::shared_ptr<CMIOExtensionStream>(
        new CMIOExtensionStream(std::move(localizedName), std::move(streamID), direction, clockType, source));
}

CMIOExtensionStream::CMIOExtensionStream(std::string name, std::string streamID,
                                         CMIOExtensionStreamDirection direction,
                                         CMIOExtensionStreamClockType clockType,
                                         std::weak_ptr<CMIOExtensionStreamSource> source)
    : m_Name(std::move(name)), m_StreamID(std::move(streamID)), m_Direction(direction),
      m_ClockType(clockType), m_Source(std::move(source)), m_Handle(NewHandle())
{
}

// Null when the stream was never added, was removed, or its device has been destroyed.
std::shared_ptr<CMIOExtensionDevice> CMIOExtensionStream::device() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Device.lock();
}

std::vector<CMIOExtensionClientRef> CMIOExtensionStream::streamingClients() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_StreamingClients;
}

// Clients are told apart by clientID, not by object, and the first object for an ID is the one
// kept. This is a set and not a count: after two adds of the same ID, one removeStreamingClient
// takes it out.
void CMIOExtensionStream::addStreamingClient(const CMIOExtensionClientRef& client)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const CMIOExtensionClientRef& c : m_StreamingClients)
        if (c->clientID() == client->clientID())
            return;
    m_StreamingClients.push_back(client);
}

void CMIOExtensionStream::removeStreamingClient(const std::string& clientID)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_StreamingClients.begin(); it != m_StreamingClients.end(); ++it)
        if ((*it)->clientID() == clientID) {
            m_StreamingClients.erase(it);
            // Must leave the loop at once, as erase has invalidated the iterator. One removal is
            // enough because addStreamingClient keeps IDs unique.
            return;
        }
}

namespace {
// Walks from stream to device to provider to link and gives null at the first gap. Each accessor
// takes and frees its own lock, so no two are held together, and the shared references keep each
// owner alive during the walk.
std::shared_ptr<pyxa_cmio::HostLink> LinkOf(const CMIOExtensionStream& stream)
{
    std::shared_ptr<CMIOExtensionDevice> device = stream.device();
    std::shared_ptr<CMIOExtensionProvider> provider = device ? device->provider() : nullptr;
    return provider ? provider->link() : nullptr;
}
} // namespace

void CMIOExtensionStream::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           uint64_t hostTimeInNanoseconds)
{
    if (std::shared_ptr<pyxa_cmio::HostLink> l = LinkOf(*this))
        l->SendSample(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
}

// When there is no link or no client, the completion runs before this call returns, on the
// caller's thread, so the caller must not hold a lock that the completion needs.
void CMIOExtensionStream::consumeSampleBufferFromClient(const CMIOExtensionClientRef& client,
                                                        const ConsumeCompletion& completion)
{
    std::shared_ptr<pyxa_cmio::HostLink> l = LinkOf(*this);
    if (!l || !client) {
        CFErrorRef error = nullptr;
        SetError(&error, l ? "No client" : "The stream is not published");
        completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
        // The error is released as soon as the completion returns; a completion that wants to keep
        // it must retain it.
        CFRelease(error);
        return;
    }
    l->Consume(*this, client, completion);
}

void CMIOExtensionStream::notifyPropertiesChanged(const CMIOExtensionPropertyStates& states)
{
    if (std::shared_ptr<pyxa_cmio::HostLink> l = LinkOf(*this))
        l->PropertiesChanged(m_Handle, states);
}

namespace pyxa_cmio {

// Takes ownership of `socketFd` for the next startServiceWithProvider. The slot holds one socket,
// so a second call before a start closes the first. A provider started this way doesn't end the
// process when its connection closes.
void ServeNextProviderOn(int socketFd)
{
    std::lock_guard<std::mutex> lock(g_NextFdMutex);
    if (g_NextFd >= 0)
        pyxa_ipc::Fd old(g_NextFd); // closes the one never used
    g_NextFd = socketFd;
}

} // namespace pyxa_cmio

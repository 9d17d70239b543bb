/*
 * Turns calls on camera objects into dictionary requests to the camera service, and brings its
 * notifications and pictures back to this process's listeners and queue readers. Property calls
 * pass through Call, which asks Connection for the shared connection, opened on demand and
 * replaced once closed. A picture carrying its sending time is scheduled by its stream's
 * PlayoutClock and waits in the PlayoutThread before Deliver; one without goes to Deliver at once.
 * Pictures for a sink stream go the other way, from the queue's enqueue hook to the service.
 * m_Mutex guards the connection, streams, subscriptions and playout thread, and is not held while
 * a request waits or a reader's callback runs.
 */
#include "ServiceBackend.h"

#include <cmio_wire/PacingTrace.h>
#include <ipc/ServiceClient.h>
#include <mach/mach_time.h>
#include <os/log.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace pyxa_cmio_wire;
using namespace std::chrono_literals;

namespace pyxa_cmio {
namespace {

// The service answers from memory or after one call into an extension.
constexpr auto kCallTimeout = 5s;
// The pictures a reader may leave unread: with 30 in the queue, the enqueue in Deliver fails and
// the 31st is dropped, while the older ones stay.
constexpr int32_t kSourceQueueCapacity = 30;
constexpr int32_t kSinkQueueCapacity = 30;

os_log_t Log()
{
    // Created on first use; the initialisation of a local static runs once even when several
    // threads come here together.
    static os_log_t log = os_log_create("pyxa.cmio", "client");
    return log;
}

// The start of each property request: the object under "o" and the address. Callers add what their
// request needs, such as "i" for an input string, "on" for listening, or "k" and "v" for a value
// to set.
NSRef<NSMutableDictionary> AddressBody(CMIOObjectID object, const CMIOObjectPropertyAddress& a)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "o", static_cast<long long>(object));
    PutAddress(body.get(), Address{a.mSelector, a.mScope, a.mElement});
    return body;
}

// The result is borrowed from `r` and lives only as long as its body. It is null when the reply
// has no body or one that is not a dictionary.
CFDictionaryRef DictionaryOf(const pyxa_ipc::Result& r)
{
    CFTypeRef v = r.body.get();
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

// The bytes a value takes in the caller's buffer, worked out from its kind and, for lists and
// data, its content: three object ids need 3 * 4 = 12. A list or data value of the wrong type
// counts as 0, which GetPropertyData relies on before it reads the data's bytes.
UInt32 SizeOf(const std::string& kind, CFTypeRef value)
{
    if (kind == kKindU32)
        return sizeof(UInt32);
    if (kind == kKindIds)
        return value && CFGetTypeID(value) == CFArrayGetTypeID()
                   ? static_cast<UInt32>(CFArrayGetCount(static_cast<CFArrayRef>(value)) *
                                         sizeof(CMIOObjectID))
                   : 0;
    if (kind == kKindF64s)
        return value && CFGetTypeID(value) == CFArrayGetTypeID()
                   ? static_cast<UInt32>(CFArrayGetCount(static_cast<CFArrayRef>(value)) * sizeof(Float64))
                   : 0;
    // These are handed out as one object reference, so the size is a pointer's, however long the
    // string or the list of formats is.
    if (kind == kKindString || kind == kKindFormat || kind == kKindFormats)
        return sizeof(void*);
    if (kind == kKindF64)
        return sizeof(Float64);
    if (kind == kKindData)
        return value && CFGetTypeID(value) == CFDataGetTypeID()
                   ? static_cast<UInt32>(CFDataGetLength(static_cast<CFDataRef>(value)))
                   : 0;
    return 0;
}

} // namespace

ServiceBackend::~ServiceBackend()
{
    Shutdown();
}

// Takes the shared state out under the lock and tears it down outside it. A second call, such as
// the destructor's after an explicit one, finds everything empty and does nothing. Pictures that
// still arrive before the connection closes find no stream and are released.
void ServiceBackend::Shutdown()
{
    std::shared_ptr<pyxa_ipc::Connection> connection;
    std::map<CMIOStreamID, std::unique_ptr<Stream>> streams;
    std::unique_ptr<PlayoutThread> playout;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        connection = std::move(m_Connection);
        streams.swap(m_Streams);
        // Only taken out here: Stop joins the thread, and a delivery under way may be waiting for
        // this mutex, so joining with the lock held could block forever.
        playout.swap(m_Playout);
        m_Subscriptions.clear();
    }
    if (playout) // its deliveries take the mutex
        playout->Stop();
    for (auto& [id, s] : streams) {
        // The hook's context is a bare pointer to the Stream, which dies with this map, while a
        // client may still hold the queue and enqueue to it. The hook must therefore go first.
        if (s->sink)
            CMSimpleQueueSetEnqueueHook(s->queue, nullptr, nullptr);
        else // samples that came after their reader stopped are still this layer's
            while (const void* sample = CMSimpleQueueDequeue(s->queue))
                CFRelease(sample);
        // Gives up only this layer's reference; a client that got the queue from CopyBufferQueue
        // holds its own.
        CFRelease(s->queue);
    }
    if (connection)
        connection->Close();
}

// Returns the open connection or makes a new one, and null when the service cannot be reached. The
// lock is held while connecting, so that two threads calling at once end up with one connection.
std::shared_ptr<pyxa_ipc::Connection> ServiceBackend::Connection()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_Connection && m_Connection->IsOpen())
        return m_Connection;
    std::string error;
    std::shared_ptr<pyxa_ipc::Connection> c = pyxa_ipc::ConnectToService(kServiceName, &error);
    if (!c)
        return nullptr;
    auto receiver = std::make_shared<pyxa_ipc::SurfaceReceiver>(c);
    auto sender = std::make_shared<pyxa_ipc::SurfaceSender>();
    pyxa_ipc::SurfaceSender::ListenForReleases(sender, *c);
    // The handlers reach this object through a weak reference, so the connection does not keep the
    // backend alive. Both picture handlers share one receiver, which lives as long as they do.
    pyxa_ipc::StartServiceClient<ServiceBackend>(
        c, weak_from_this(),
        [receiver](ServiceBackend& self, const pyxa_ipc::Message& m) { self.OnNotification(m, *receiver); },
        &ServiceBackend::OnClosed,
        // A paced picture only waits for its time: it takes no thread's wake-up more than needed.
        [receiver](ServiceBackend& self, const pyxa_ipc::Message& m) {
            return self.OnPacedSample(m, *receiver);
        });
    // A close reported on another thread before this point waits for the mutex in OnClosed, and so
    // finds the new connection here to compare with.
    m_Connection = c;
    {
        // The send mutex is taken inside m_Mutex here. Code that holds the send mutex must
        // therefore not take m_Mutex, or two threads could wait for each other.
        std::lock_guard<std::mutex> sendLock(m_SendMutex);
        m_ToService = sender;
    }
    // Objects of an earlier service are gone; the system object's listeners carry over.
    std::vector<Key> again;
    for (auto it = m_Subscriptions.begin(); it != m_Subscriptions.end();) {
        if (std::get<0>(*it) == kCMIOObjectSystemObject) {
            again.push_back(*it);
            ++it;
        } else {
            it = m_Subscriptions.erase(it);
        }
    }
    // Each request below may wait for the whole timeout, and arriving pictures need the mutex
    // meanwhile.
    lock.unlock();
    for (const Key& k : again) {
        NSRef<NSMutableDictionary> body = AddressBody(
            std::get<0>(k), CMIOObjectPropertyAddress{std::get<1>(k), std::get<2>(k), std::get<3>(k)});
        PutBool(body.get(), "on", true);
        // Sent on `c` directly, as Call would come back through Connection. The result is not
        // looked at: a listener that fails here does not fail the connection.
        c->Request(kListen, body.get(), kCallTimeout);
    }
    return c;
}

// Forgets the closed connection and tells listeners that the device list changed. Streams and
// their queues stay, so readers keep the queues they hold; the next call connects again.
void ServiceBackend::OnClosed(const pyxa_ipc::Connection* which)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The close may be that of a connection already replaced, or come after Shutdown took it;
        // then the current state must stay and listeners are not told.
        if (m_Connection.get() != which)
            return;
        m_Connection.reset();
    }
    os_log(Log(), "camera service connection closed");
    // Its devices are gone with it.
    const CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                            kCMIOObjectPropertyElementMain};
    // Called without the lock: a listener is likely to read the device list, which takes the mutex
    // in Connection.
    DispatchPropertiesChanged(kCMIOObjectSystemObject, {devices});
}

// Sends one request and turns the reply's status into one for the caller. `out`, when given, gets
// the reply even on failure, so that its body can be read, but stays untouched when there is no
// connection.
OSStatus ServiceBackend::Call(uint32_t type, CFTypeRef body, pyxa_ipc::Result* out)
{
    std::shared_ptr<pyxa_ipc::Connection> c = Connection();
    if (!c)
        return kCMIOHardwareNotRunningError;
    pyxa_ipc::Result r = c->Request(type, body, kCallTimeout);
    OSStatus status = r.status;
    // An extension's own error reaches the caller as one general code; its text is kept as the
    // last error description.
    if (status == kExtensionError) {
        SetLastErrorDescription(ErrorText(DictionaryOf(r)));
        // Covers -30000 down to -30099. A status of -30100 falls to the next branch and is
        // returned as it came.
        status = kCMIOHardwareIllegalOperationError;
    } else if (status <= -30000 && status > -30100) {
        status = kCMIOHardwareNotRunningError; // the transport's own failures
    } else if (status != pyxa_ipc::kOk) {
        const std::string text = ErrorText(DictionaryOf(r));
        if (!text.empty())
            SetLastErrorDescription(text);
    }
    // Moved only now, because the error text above is read from `r`.
    if (out)
        *out = std::move(r);
    return status;
}

// Reads one property in its wire form: a kind and a value. A null `input` leaves "i" out of the
// request, while an empty string is still sent. On success `value` may still be null or of a type
// that does not fit `kind`, so callers check both.
OSStatus ServiceBackend::Fetch(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                               const std::string* input, std::string& kind, NSRef<const NSObject>& value)
{
    NSRef<NSMutableDictionary> body = AddressBody(object, address);
    if (input)
        Put(body.get(), "i", *input);
    pyxa_ipc::Result r;
    const OSStatus status = Call(kGetProperty, body.get(), &r);
    if (status != kCMIOHardwareNoError)
        return status;
    CFDictionaryRef reply = DictionaryOf(r);
    if (!GetString(reply, "k", kind))
        return kCMIOHardwareUnspecifiedError;
    // Retained because the reply that holds it ends with this function.
    value = NSRef<const NSObject>::retain(static_cast<const NSObject*>(Get(reply, "v")));
    return kCMIOHardwareNoError;
}

// Asks the system object to turn a string into an object id. A failed call, a reply of another
// kind or type, and an id that Owns refuses all give kCMIOObjectUnknown. The order of the tests
// matters: kind and value mean something only once Fetch has succeeded.
CMIOObjectID ServiceBackend::Translate(uint32_t selector, const std::string& input)
{
    std::string kind;
    NSRef<const NSObject> value;
    long long id = 0;
    if (Fetch(kCMIOObjectSystemObject,
              {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain}, &input, kind,
              value) != kCMIOHardwareNoError ||
        kind != kKindU32 || !value || CFGetTypeID(value.get()) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberLongLongType, &id) || !Owns(id))
        return kCMIOObjectUnknown;
    return static_cast<CMIOObjectID>(id);
}

// A failed call gives an empty list, so callers cannot tell an unreachable service from one
// without cameras.
std::vector<CMIOObjectID> ServiceBackend::Devices()
{
    std::string kind;
    NSRef<const NSObject> value;
    std::vector<CMIOObjectID> out;
    if (Fetch(kCMIOObjectSystemObject,
              {kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain},
              nullptr, kind, value) != kCMIOHardwareNoError ||
        kind != kKindIds || !value || CFGetTypeID(value.get()) != CFArrayGetTypeID())
        return out;
    auto list = static_cast<CFArrayRef>(value.get());
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        long long id = 0;
        // An entry that is no number or not an id of this backend is left out alone; the rest of
        // the list still counts.
        if (IntAt(list, i, id) && Owns(static_cast<CMIOObjectID>(id)))
            out.push_back(static_cast<CMIOObjectID>(id));
    }
    return out;
}

CMIOObjectID ServiceBackend::PlugInForBundleID(const std::string& bundleID)
{
    return Translate(kCMIOHardwarePropertyPlugInForBundleID, bundleID);
}

CMIOObjectID ServiceBackend::DeviceForUID(const std::string& uid)
{
    return Translate(kCMIOHardwarePropertyDeviceForUID, uid);
}

// A failed call also answers false, so false does not prove that the property is missing.
Boolean ServiceBackend::HasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address)
{
    pyxa_ipc::Result r;
    bool has = false;
    return Call(kPropertyInfo, AddressBody(object, address).get(), &r) == kCMIOHardwareNoError &&
           GetBool(DictionaryOf(r), "has", has) && has;
}

OSStatus ServiceBackend::IsPropertySettable(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                            Boolean* settable)
{
    pyxa_ipc::Result r;
    const OSStatus status = Call(kPropertyInfo, AddressBody(object, address).get(), &r);
    if (status != kCMIOHardwareNoError)
        return status;
    bool has = false, canSet = false;
    GetBool(DictionaryOf(r), "has", has);
    GetBool(DictionaryOf(r), "settable", canSet);
    // `settable` is written only for a property that exists; on every error the caller's value
    // stays as it was.
    if (!has)
        return kCMIOHardwareUnknownPropertyError;
    *settable = canSet;
    return kCMIOHardwareNoError;
}

// Fetches the whole value to measure it. The value may change before the caller comes back for it,
// so GetPropertyData measures again what it fetched.
OSStatus ServiceBackend::GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                             UInt32 qualifierSize, const void* qualifier, UInt32* size)
{
    std::string kind;
    NSRef<const NSObject> value;
    const OSStatus status = Fetch(object, address, nullptr, kind, value);
    if (status == kCMIOHardwareNoError)
        *size = SizeOf(kind, value.get());
    return status;
}

// Writes a fetched value into the caller's buffer. Lists are cut to the elements that fit, while
// other kinds need room for the whole value. Strings, formats and format lists are written as
// references that the caller owns and must release.
OSStatus ServiceBackend::GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                         UInt32* used, void* data)
{
    std::string kind;
    NSRef<const NSObject> value;
    OSStatus status = Fetch(object, address, nullptr, kind, value);
    if (status != kCMIOHardwareNoError)
        return status;
    CFTypeRef v = value.get();
    // 0 is no real type's id, so a missing value fails each type test below without being touched.
    const CFTypeID type = v ? CFGetTypeID(v) : 0;
    const UInt32 needed = SizeOf(kind, v);
    *used = 0;
    if (kind == kKindIds || kind == kKindF64s) {
        // Lists: as many elements as fit.
        auto list = static_cast<CFArrayRef>(v);
        const bool ids = kind == kKindIds;
        const size_t element = ids ? sizeof(CMIOObjectID) : sizeof(Float64);
        // With five ids and a buffer of 12 bytes, 12 / 4 = 3 elements fit: three are written and
        // `used` becomes 12. A value that is not an array gives no elements and still succeeds.
        const CFIndex fit = std::min<CFIndex>(type == CFArrayGetTypeID() ? CFArrayGetCount(list) : 0,
                                              static_cast<CFIndex>(size / element));
        for (CFIndex i = 0; i < fit; ++i) {
            CFTypeRef n = CFArrayGetValueAtIndex(list, i);
            if (ids) {
                // An entry that is not a number is written as 0, so the later ones keep their
                // positions.
                long long id = 0;
                if (n && CFGetTypeID(n) == CFNumberGetTypeID())
                    CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberLongLongType, &id);
                static_cast<CMIOObjectID*>(data)[i] = static_cast<CMIOObjectID>(id);
            } else {
                double d = 0;
                if (n && CFGetTypeID(n) == CFNumberGetTypeID())
                    CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberDoubleType, &d);
                static_cast<Float64*>(data)[i] = d;
            }
        }
        *used = static_cast<UInt32>(static_cast<size_t>(fit) * element);
        return kCMIOHardwareNoError;
    }
    // Lists have returned above, so a short buffer is an error from here on rather than a cut.
    if (size < needed || !data)
        return kCMIOHardwareBadPropertySizeError;
    if (kind == kKindU32) {
        long long n = 0;
        if (type == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &n);
        const UInt32 u = static_cast<UInt32>(n);
        // Copied as bytes, since nothing here says that the caller's buffer is aligned for the
        // type.
        std::memcpy(data, &u, sizeof u);
    } else if (kind == kKindF64) {
        double d = 0;
        if (type == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d);
        std::memcpy(data, &d, sizeof d);
    } else if (kind == kKindString) {
        // The extra reference is the caller's; `value` gives up its own when this function
        // returns. A value of another type gives an empty string instead of an error.
        CFStringRef s = type == CFStringGetTypeID()
                            ? static_cast<CFStringRef>(CFRetain(v))
                            : CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
        std::memcpy(data, &s, sizeof s);
    } else if (kind == kKindData) {
        // A value that is not data has size 0, so the cast is reached only for real data.
        if (needed)
            std::memcpy(data, CFDataGetBytePtr(static_cast<CFDataRef>(v)), needed);
    } else if (kind == kKindFormat) {
        Format f;
        // A lone format that cannot be decoded fails the call, whereas the list below leaves such
        // an entry out and returns the others.
        CMFormatDescriptionRef d = DecodeFormat(v, f) ? CreateDescription(f) : nullptr;
        if (!d)
            return kCMIOHardwareUnspecifiedError;
        std::memcpy(data, &d, sizeof d);
    } else if (kind == kKindFormats) {
        CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        auto list = static_cast<CFArrayRef>(v);
        for (CFIndex i = 0; type == CFArrayGetTypeID() && i < CFArrayGetCount(list); ++i) {
            Format f;
            if (CMFormatDescriptionRef d =
                    DecodeFormat(CFArrayGetValueAtIndex(list, i), f) ? CreateDescription(f) : nullptr) {
                CFArrayAppendValue(out, d);
                // The array holds its own reference, so the one from CreateDescription must go or
                // each description would leak.
                CFRelease(d);
            }
        }
        std::memcpy(data, &out, sizeof out);
    } else if (kind != kKindNone) {
        return kCMIOHardwareUnspecifiedError;
    }
    *used = needed;
    return status;
}

// Chooses the wire form by selector. A format arrives as a pointer, which means nothing in another
// process, so its content is encoded; a frame rate is sent as a number; the rest travels as raw
// bytes.
OSStatus ServiceBackend::SetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                         const void* data)
{
    NSRef<NSMutableDictionary> body = AddressBody(object, address);
    if (address.mSelector == kCMIOStreamPropertyFormatDescription) {
        CMFormatDescriptionRef d = nullptr;
        Format f;
        if (size < sizeof d || !data)
            return kCMIOHardwareBadPropertySizeError;
        // `data` holds the reference itself, not the description. It is borrowed for this call and
        // not retained.
        std::memcpy(&d, data, sizeof d);
        if (!FormatOfDescription(d, f))
            return kCMIODeviceUnsupportedFormatError;
        Put(body.get(), "k", std::string(kKindFormat));
        Put(body.get(), "v", EncodeFormat(f).get());
    } else if (address.mSelector == kCMIOStreamPropertyFrameRate) {
        Float64 rate = 0;
        if (size < sizeof rate || !data)
            return kCMIOHardwareBadPropertySizeError;
        std::memcpy(&rate, data, sizeof rate);
        Put(body.get(), "k", std::string(kKindF64));
        PutDouble(body.get(), "v", rate);
    } else {
        // Null data becomes an empty value, whatever `size` says.
        CFDataRef bytes = CFDataCreate(nullptr, static_cast<const UInt8*>(data), data ? size : 0);
        Put(body.get(), "k", std::string(kKindData));
        Put(body.get(), "v", bytes);
        CFRelease(bytes);
    }
    return Call(kSetProperty, body.get());
}

OSStatus ServiceBackend::StartStream(CMIODeviceID device, CMIOStreamID stream)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Done before the request, so that the first picture of the new run already meets a fresh
        // clock: no old grid, no old deadline, and the delay back at its first 4 ms. A stream
        // whose queue was not taken yet has no clock to reset.
        if (auto it = m_Streams.find(stream); it != m_Streams.end())
            it->second->playout.Reset();
    }
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "d", static_cast<long long>(device));
    Put(body.get(), "st", static_cast<long long>(stream));
    return Call(kStartStream, body.get());
}

// Waiting pictures are dropped whatever the service answers, and only after its answer, so that
// those posted during the call go too. The playout thread itself stays for other streams.
OSStatus ServiceBackend::StopStream(CMIODeviceID device, CMIOStreamID stream)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "d", static_cast<long long>(device));
    Put(body.get(), "st", static_cast<long long>(stream));
    const OSStatus status = Call(kStopStream, body.get());
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Playout) // pictures still waiting for their time are not the stopped reader's any more
        m_Playout->Drop(stream);
    return status;
}

// Each stream has one queue. A later call gets the same queue and replaces the callback and its
// context. The caller receives its own reference and must release it.
OSStatus ServiceBackend::CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc proc,
                                         void* refCon, CMSimpleQueueRef* queue)
{
    if (!queue)
        return kCMIOHardwareIllegalOperationError;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Streams.find(stream);
        if (it != m_Streams.end()) {
            it->second->proc = proc;
            it->second->refCon = refCon;
            *queue = static_cast<CMSimpleQueueRef>(const_cast<void*>(CFRetain(it->second->queue)));
            return kCMIOHardwareNoError;
        }
    }
    // A new stream's direction decides what its queue carries.
    UInt32 direction = 0, used = 0;
    // Asked without the lock, because the call takes the mutex in Connection and may wait for the
    // service. The stream must therefore be looked up again before it is added.
    const OSStatus status = GetPropertyData(
        stream,
        {kCMIOStreamPropertyDirection, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain}, 0,
        nullptr, sizeof direction, &used, &direction);
    if (status != kCMIOHardwareNoError)
        return status == kCMIOHardwareUnknownPropertyError ? kCMIOHardwareBadStreamError : status;
    auto s = std::make_unique<Stream>();
    s->id = stream;
    // Direction 0 means that this process fills the queue for the service; otherwise the queue
    // carries pictures to a reader here.
    s->sink = direction == 0;
    s->proc = proc;
    s->refCon = refCon;
    // Weak, as the backend owns the Stream: a strong reference would keep both alive forever.
    s->backend = weak_from_this();
    if (CMSimpleQueueCreate(nullptr, s->sink ? kSinkQueueCapacity : kSourceQueueCapacity, &s->queue) != noErr)
        return kCMIOHardwareUnspecifiedError;
    // The Stream is on the heap, so this address stays valid when the unique_ptr moves into the
    // map.
    if (s->sink)
        CMSimpleQueueSetEnqueueHook(s->queue, &SinkHook, s.get());
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Streams.find(stream);
    if (it != m_Streams.end()) { // another thread made it meanwhile
        if (s->sink)
            CMSimpleQueueSetEnqueueHook(s->queue, nullptr, nullptr);
        CFRelease(s->queue);
    } else {
        it = m_Streams.emplace(stream, std::move(s)).first;
    }
    *queue = static_cast<CMSimpleQueueRef>(const_cast<void*>(CFRetain(it->second->queue)));
    return kCMIOHardwareNoError;
}

// Empties the sink queue when something is enqueued. It owns each dequeued sample and releases it
// whether or not it was sent; when the backend is gone, samples are only released.
void ServiceBackend::SinkHook(CMSimpleQueueRef queue, void* context)
{
    auto* s = static_cast<Stream*>(context);
    std::shared_ptr<ServiceBackend> self = s->backend.lock();
    while (const void* element = CMSimpleQueueDequeue(queue)) {
        auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
        if (self)
            self->SendSinkSample(s->id, sample);
        CFRelease(sample);
    }
}

void ServiceBackend::SendSinkSample(CMIOStreamID stream, CMSampleBufferRef sample)
{
    // Comes before the send mutex, because Connection takes m_Mutex and then the send mutex.
    std::shared_ptr<pyxa_ipc::Connection> c = Connection();
    if (!c)
        return;
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "st", static_cast<long long>(stream));
    std::vector<int> fds;
    // Held from encoding to Sent, so that each report to the sender belongs to the sample just
    // encoded, even with several sink streams sending.
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (!m_ToService || !EncodeSample(sample, *m_ToService, body.get(), fds)) {
        if (m_ToService)
            m_ToService->Sent(false);
        os_log_error(Log(), "sink stream %u: a sample buffer without a surface is not sent", stream);
        return;
    }
    // A service that cannot take it now loses this picture rather than stall the caller.
    m_ToService->Sent(c->TryNotify(kSinkSample, body.get(), fds));
}

// The subscription is recorded before the request and stays when the request fails, so one on the
// system object is sent again by the next new connection.
void ServiceBackend::Listen(CMIOObjectID object, const CMIOObjectPropertyAddress& address, bool on)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const Key key{object, address.mSelector, address.mScope, address.mElement};
        if (on)
            m_Subscriptions.insert(key);
        else
            m_Subscriptions.erase(key);
    }
    NSRef<NSMutableDictionary> body = AddressBody(object, address);
    PutBool(body.get(), "on", on);
    Call(kListen, body.get());
}

// Handles property changes and pictures; other message types are ignored. Malformed addresses are
// skipped, and listeners are called only if one valid address remains.
void ServiceBackend::OnNotification(const pyxa_ipc::Message& m, pyxa_ipc::SurfaceReceiver& surfaces)
{
    CFDictionaryRef body = m.Dictionary();
    if (m.type == kPropertiesChanged) {
        long long object = 0;
        CFArrayRef list = GetArray(body, "a");
        if (!GetInt(body, "o", object) || !list)
            return;
        std::vector<CMIOObjectPropertyAddress> changed;
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            CFTypeRef entry = CFArrayGetValueAtIndex(list, i);
            Address a;
            if (entry && CFGetTypeID(entry) == CFDictionaryGetTypeID() &&
                GetAddress(static_cast<CFDictionaryRef>(entry), a))
                changed.push_back({a.selector, a.scope, a.element});
        }
        if (!changed.empty())
            DispatchPropertiesChanged(static_cast<CMIOObjectID>(object), changed);
    } else if (m.type == kStreamSample) {
        // True means the message is used up, even if its picture was dropped. Decoding it again
        // below would use its descriptors twice.
        if (OnPacedSample(m, surfaces))
            return;
        long long id = 0;
        GetInt(body, "st", id);
        CMSampleBufferRef sample = DecodeSample(body, m.fds, surfaces);
        if (!sample)
            return;
        cmio_wire::PacingMark("client-received", CMSampleBufferGetPresentationTimeStamp(sample).value);
        Deliver(static_cast<CMIOStreamID>(id), sample);
    }
}

// Tells whether the message was a picture with a sending time, not whether it will be delivered.
// On false nothing has been decoded, so the caller can still handle the message.
bool ServiceBackend::OnPacedSample(const pyxa_ipc::Message& m, pyxa_ipc::SurfaceReceiver& surfaces)
{
    CFDictionaryRef body = m.Dictionary();
    long long id = 0, sent = 0;
    if (m.type != kStreamSample || !GetInt(body, "sent", sent))
        return false;
    GetInt(body, "st", id);
    CMSampleBufferRef sample = DecodeSample(body, m.fds, surfaces);
    if (!sample)
        return true;
    // Nanoseconds on the host clock. The schedule subtracts `sent` from this, so both must be on
    // the same clock.
    const int64_t arrived = static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
    cmio_wire::PacingMark("client-received", CMSampleBufferGetPresentationTimeStamp(sample).value);
    const auto stream = static_cast<CMIOStreamID>(id);
    // Held through Schedule and Post: the stream's clock is not thread-safe, and StopStream and
    // Shutdown must not remove anything in between.
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Streams.find(stream);
    if (it == m_Streams.end() || it->second->sink) {
        CFRelease(sample); // nobody took the stream's queue
        return true;
    }
    // For a first picture sent at 100 ms with the delay at 4 ms: arriving at 103 it is due at 104
    // and waits 1 ms; arriving at 106 it is due at once.
    const int64_t deadline = it->second->playout.Schedule(sent, arrived);
    if (!m_Playout)
        m_Playout = std::make_unique<PlayoutThread>(
            [weak = weak_from_this()](CMIOStreamID s, CMSampleBufferRef paced) {
                // This may become the last reference, and then the backend is destroyed on the
                // playout thread; Stop detaches the thread in that case instead of joining it.
                if (std::shared_ptr<ServiceBackend> self = weak.lock())
                    self->Deliver(s, paced);
                else
                    CFRelease(paced);
            });
    m_Playout->Post(stream, sample, deadline, arrived);
    return true;
}

// Takes over the sample's reference. A successful enqueue passes it to the queue, for the reader
// to release; otherwise it is released here.
void ServiceBackend::Deliver(CMIOStreamID stream, CMSampleBufferRef sample)
{
    cmio_wire::PacingMark("client-delivered", CMSampleBufferGetPresentationTimeStamp(sample).value);
    CMIODeviceStreamQueueAlteredProc proc = nullptr;
    void* refCon = nullptr;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Streams.find(stream);
        if (it != m_Streams.end() && !it->second->sink &&
            CMSimpleQueueEnqueue(it->second->queue, sample) == noErr) {
            queued = true;
            // Copied under the lock and called after it, so that a reader may call back into this
            // class, for example to stop the stream, without blocking on the mutex.
            proc = it->second->proc;
            refCon = it->second->refCon;
        }
    }
    if (!queued) {
        CFRelease(sample); // nobody took the stream's queue, or the reader fell behind
        return;
    }
    if (proc)
        proc(stream, sample, refCon);
}

} // namespace pyxa_cmio

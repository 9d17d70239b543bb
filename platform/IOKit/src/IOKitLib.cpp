/*
 * Implements the IOKit service calls on top of the USB bus layer. A global table maps integer
 * handles to reference-counted objects. A notification port subscribes to the bus; when a device
 * arrives or leaves, matching notifications get a service in their iterator and the port's
 * run-loop source is signalled. The run loop then makes the callbacks, which take services out by
 * iterator handle. The handle table, each port and each iterator have their own mutex, and the
 * port's mutex is not held during callbacks or calls to the bus's Subscribe and Unsubscribe.
 */
#include <IOKit/IOKitLib.h>

#include "IOKitObjects.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

namespace iokit {

namespace {

// The count covers references held through the handle. The object can outlive its entry, since
// lookups hand out shared pointers.
struct Entry
{
    std::shared_ptr<Object> object;
    unsigned refs = 1;
};

std::mutex g_handleMutex;
std::unordered_map<io_object_t, Entry> g_handles;
io_object_t g_nextHandle = 0x1003;

} // namespace

std::shared_ptr<Service> MakeDeviceService(const IUsbDeviceP& device)
{
    // Each call makes a new service, so two notifications about one device lead to different
    // handles; the entry id ties them together.
    auto s = std::make_shared<Service>();
    s->device = device;
    s->name = device->Name();
    s->entryId = device->EntryId();
    return s;
}

io_object_t RegisterObject(std::shared_ptr<Object> object)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    io_object_t handle;
    // Handles step by 4, so 0x1003 is followed by 0x1007. When the sum wraps to a small value,
    // counting restarts at 0x1003, which keeps 0 (IO_OBJECT_NULL) from being handed out. The loop
    // skips handles still in use.
    do {
        handle = g_nextHandle;
        g_nextHandle += 4;
        if (g_nextHandle < 0x1003)
            g_nextHandle = 0x1003;
    } while (g_handles.count(handle));
    g_handles.emplace(handle, Entry{std::move(object), 1});
    return handle;
}

std::shared_ptr<Object> LookupObject(io_object_t handle)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    const auto it = g_handles.find(handle);
    return it == g_handles.end() ? nullptr : it->second.object;
}

size_t LiveObjectCount()
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return g_handles.size();
}

namespace {

// What a matching dictionary asks for.
struct SCriteria
{
    bool usbDevice = false;
    bool anyVendor = true;
    uint16_t vendor = 0;
    bool anyProduct = true;
    std::set<int> products;

    bool Matches(const IUsbDevice& d) const
    {
        if (!usbDevice || (!anyVendor && d.VendorId() != vendor))
            return false;
        return anyProduct || products.count(d.ProductId()) > 0;
    }
};

std::string ToStd(CFStringRef s)
{
    // Worst-case UTF-8 size plus a terminator; the result is later cut to the text actually
    // written. A string that cannot be converted comes back empty.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, &out[0], size, kCFStringEncodingUTF8))
        return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool NumberValue(CFTypeRef value, int& out)
{
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID())
        return false;
    SInt32 v = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &v))
        return false;
    out = v;
    return true;
}

std::string StringValue(CFTypeRef value)
{
    if (!value || CFGetTypeID(value) != CFStringGetTypeID())
        return {};
    return ToStd(static_cast<CFStringRef>(value));
}

SCriteria ParseMatching(CFDictionaryRef matching)
{
    SCriteria c;
    // A missing or non-text class compares as empty, which leaves criteria that match nothing.
    c.usbDevice = StringValue(CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey))) == "IOUSBDevice";
    int v = 0;
    if (CFTypeRef vendor = CFDictionaryGetValue(matching, CFSTR("idVendor"))) {
        if (!NumberValue(vendor, v)) {
            c.usbDevice = false; // a key that cannot match anything
            return c;
        }
        c.anyVendor = false;
        c.vendor = static_cast<uint16_t>(v);
    }
    // A number restricts the product, the text "*" leaves it open, and another value makes the
    // criteria match nothing.
    if (CFTypeRef product = CFDictionaryGetValue(matching, CFSTR("idProduct"))) {
        if (NumberValue(product, v)) {
            c.anyProduct = false;
            c.products.insert(v);
        } else if (StringValue(product) != "*") {
            c.usbDevice = false;
        }
    }
    if (CFTypeRef array = CFDictionaryGetValue(matching, CFSTR("idProductArray"))) {
        if (CFGetTypeID(array) != CFArrayGetTypeID()) {
            c.usbDevice = false;
            return c;
        }
        const auto* a = static_cast<CFArrayRef>(array);
        // Set before the loop, so an empty array matches no product instead of all. Products add
        // up: idProduct 1 with an array of 2 and 3 accepts all three.
        c.anyProduct = false;
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i)
            if (NumberValue(CFArrayGetValueAtIndex(a, i), v))
                c.products.insert(v);
    }
    return c;
}

// One registration. The iterator is both the queue that Deliver fills and the object behind the
// handle passed to the callback.
struct SNotification
{
    bool terminated = false;
    SCriteria criteria;
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    std::shared_ptr<Iterator> iterator;
    io_iterator_t handle = 0;
};

} // namespace

// The state of a notification port, shared with its run-loop source so that a perform in
// progress keeps it alive.
class PortState : public IUsbBus::IListener
{
public:
    void OnUsbDeviceArrived(const IUsbDeviceP& device) override { Deliver(device, false); }
    void OnUsbDeviceLeft(const IUsbDeviceP& device) override { Deliver(device, true); }

    // Updates the present list, queues a service for each matching notification and signals the
    // source, so callbacks run later from the run loop and not on the bus's thread.
    void Deliver(const IUsbDeviceP& device, bool left)
    {
        CFRunLoopSourceRef source = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (left)
                present.erase(std::remove(present.begin(), present.end(), device), present.end());
            else
                present.push_back(device);
            bool any = false;
            for (const auto& n : notifications) {
                if (n->terminated == left && n->criteria.Matches(*device)) {
                    n->iterator->Push(MakeDeviceService(device));
                    any = true;
                }
            }
            if (!any || closed)
                return;
            source = this->source;
        }
        // The source is still alive here, because IONotificationPortDestroy waits in Unsubscribe
        // for this call to end before releasing it.
        CFRunLoopSourceSignal(source);
    }

    void Perform()
    {
        std::vector<std::shared_ptr<SNotification>> ready;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed)
                return;
            // Notifications are collected under the mutex but called without it, so a callback may
            // register another one or destroy the port. An iterator left undrained is picked again
            // at the next perform.
            for (const auto& n : notifications)
                if (!n->iterator->Empty())
                    ready.push_back(n);
        }
        for (const auto& n : ready) {
            {
                // Checked before each callback, since the previous one may have destroyed the
                // port.
                std::lock_guard<std::mutex> lock(mutex);
                if (closed)
                    return;
            }
            n->callback(n->refCon, n->handle);
        }
    }

    // Guards present, notifications, source and closed. A bus may hold its own lock while it waits
    // for this one, so Subscribe and Unsubscribe must be called without it.
    std::mutex mutex;
    IUsbBusP bus;
    std::vector<IUsbDeviceP> present;
    std::vector<std::shared_ptr<SNotification>> notifications;
    CFRunLoopSourceRef source = nullptr; // owned by the port; signalled until closed
    bool closed = false;
};

} // namespace iokit

struct IONotificationPort
{
    std::shared_ptr<iokit::PortState> state;
    CFRunLoopSourceRef source = nullptr;
};

namespace {

void PerformPort(void* info)
{
    (*static_cast<std::shared_ptr<iokit::PortState>*>(info))->Perform();
}

void ReleasePortInfo(const void* info)
{
    delete static_cast<const std::shared_ptr<iokit::PortState>*>(info);
}

} // namespace

extern "C" {

// Weak, so an ordinary definition elsewhere in the program wins at link time. The strings are
// literals and must not be freed.
__attribute__((weak)) const char* mach_error_string(mach_error_t error_value)
{
    switch (error_value) {
    case kIOReturnSuccess:
        return "(os/kern) successful";
    case kIOReturnError:
        return "(iokit/common) general error";
    case kIOReturnNoMemory:
        return "(iokit/common) memory allocation error";
    case kIOReturnNoResources:
        return "(iokit/common) resource shortage";
    case kIOReturnBadArgument:
        return "(iokit/common) invalid argument";
    case kIOReturnExclusiveAccess:
        return "(iokit/common) exclusive access and device already open";
    case kIOReturnUnsupported:
        return "(iokit/common) unsupported function";
    case kIOReturnNoDevice:
        return "(iokit/common) no such device";
    case kIOReturnNotOpen:
        return "(iokit/common) device not open";
    case kIOReturnTimeout:
        return "(iokit/common) I/O timeout";
    case kIOReturnNotPermitted:
        return "(iokit/common) not permitted";
    case kIOReturnNotFound:
        return "(iokit/common) data was not found";
    case kIOUSBPipeStalled:
        return "(iokit/usb) pipe is stalled";
    default:
        return "unknown error code";
    }
}

IONotificationPortRef IONotificationPortCreate(unsigned int)
{
    auto* port = new IONotificationPort;
    port->state = std::make_shared<iokit::PortState>();
    CFRunLoopSourceContext context{};
    // The context carries a bare pointer, so the source gets its own heap-allocated shared
    // pointer, which ReleasePortInfo deletes.
    context.info = new std::shared_ptr<iokit::PortState>(port->state);
    context.release = ReleasePortInfo;
    context.perform = PerformPort;
    port->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);

    auto& state = *port->state;
    state.source = port->source;
    state.bus = iokit::GetUsbBus();
    auto present = state.bus->Subscribe(&state);
    // Taken only after Subscribe: Deliver takes this mutex inside a bus call, so the opposite
    // order could deadlock. A device that arrived in between is already listed, hence the
    // duplicate test.
    std::lock_guard<std::mutex> lock(state.mutex);
    for (auto& d : present)
        if (std::find(state.present.begin(), state.present.end(), d) == state.present.end())
            state.present.push_back(d);
    return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    if (!notify)
        return;
    // This copy keeps the state alive past the delete below.
    auto state = notify->state;
    // No bus call is in progress once this returns.
    state->bus->Unsubscribe(state.get());
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closed = true;
        state->source = nullptr;
    }
    CFRunLoopSourceInvalidate(notify->source);
    CFRelease(notify->source);
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
{
    // Borrowed: the port keeps ownership, so a caller that needs the source longer must retain it.
    return notify ? notify->source : nullptr;
}

CFMutableDictionaryRef IOServiceMatching(const char* name)
{
    if (!name)
        return nullptr;
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
    if (!value) {
        CFRelease(dict);
        return nullptr;
    }
    // The dictionary retains the value, so the local reference is dropped next. The caller owns
    // the dictionary until IOServiceAddMatchingNotification consumes it.
    CFDictionarySetValue(dict, CFSTR(kIOProviderClassKey), value);
    CFRelease(value);
    return dict;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification)
{
    if (!matching)
        return kIOReturnBadArgument;
    // Copied into plain values first, because the call uses up the caller's reference, even on the
    // error returns below.
    iokit::SCriteria criteria = iokit::ParseMatching(matching);
    CFRelease(matching);
    if (!notifyPort || !notificationType || !callback || !notification)
        return kIOReturnBadArgument;
    bool terminated;
    if (std::strcmp(notificationType, kIOTerminatedNotification) == 0)
        terminated = true;
    else if (std::strcmp(notificationType, kIOMatchedNotification) == 0 ||
             std::strcmp(notificationType, kIOFirstMatchNotification) == 0)
        terminated = false;
    else
        return kIOReturnUnsupported;

    auto n = std::make_shared<iokit::SNotification>();
    n->terminated = terminated;
    n->criteria = criteria;
    n->callback = callback;
    n->refCon = refCon;
    n->iterator = std::make_shared<iokit::Iterator>();
    // Registered only after the checks, so a rejected call leaves no handle behind.
    n->handle = iokit::RegisterObject(n->iterator);

    auto& state = *notifyPort->state;
    // Held across the fill and the push_back, so a device arriving meanwhile is either in present
    // or delivered later, not both. It also keeps Deliver from queueing before the caller's handle
    // is stored.
    std::lock_guard<std::mutex> lock(state.mutex);
    // Devices already present are queued without a signal, so the caller has to drain the iterator
    // after registering. An iterator for departures starts empty.
    if (!terminated)
        for (const auto& d : state.present)
            if (criteria.Matches(*d))
                n->iterator->Push(iokit::MakeDeviceService(d));
    state.notifications.push_back(n);
    *notification = n->handle;
    return kIOReturnSuccess;
}

// The service taken out gets a new handle, whose one reference the caller releases. IO_OBJECT_NULL
// means the iterator is empty or the handle is not an iterator.
io_object_t IOIteratorNext(io_iterator_t iterator)
{
    auto it = iokit::Lookup<iokit::Iterator>(iterator);
    if (!it)
        return IO_OBJECT_NULL;
    std::shared_ptr<iokit::Service> next;
    {
        std::lock_guard<std::mutex> lock(it->mutex);
        if (it->items.empty())
            return IO_OBJECT_NULL;
        next = std::move(it->items.front());
        it->items.pop_front();
    }
    return iokit::RegisterObject(std::move(next));
}

Boolean IOIteratorIsValid(io_iterator_t iterator)
{
    return iokit::Lookup<iokit::Iterator>(iterator) != nullptr;
}

kern_return_t IOObjectRetain(io_object_t object)
{
    std::lock_guard<std::mutex> lock(iokit::g_handleMutex);
    const auto it = iokit::g_handles.find(object);
    if (it == iokit::g_handles.end())
        return kIOReturnBadArgument;
    ++it->second.refs;
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    std::shared_ptr<iokit::Object> last; // freed outside the lock
    std::lock_guard<std::mutex> lock(iokit::g_handleMutex);
    const auto it = iokit::g_handles.find(object);
    if (it == iokit::g_handles.end())
        return kIOReturnBadArgument;
    if (--it->second.refs == 0) {
        // Moved out before the erase, which would otherwise destroy the object under the lock.
        last = std::move(it->second.object);
        iokit::g_handles.erase(it);
    }
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name)
{
    auto s = iokit::Lookup<iokit::Service>(entry);
    if (!s || !name)
        return kIOReturnBadArgument;
    // The size comes from the type, as the parameter itself is just a pointer. With a 128-byte
    // io_name_t, a 200-byte name is cut to 127 bytes plus the terminator.
    const size_t n = std::min(s->name.size(), sizeof(io_name_t) - 1);
    std::memcpy(name, s->name.data(), n);
    name[n] = '\0';
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID)
{
    auto s = iokit::Lookup<iokit::Service>(entry);
    if (!s || !entryID)
        return kIOReturnBadArgument;
    *entryID = s->entryId;
    return kIOReturnSuccess;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef,
                                          IOOptionBits)
{
    auto s = iokit::Lookup<iokit::Service>(entry);
    if (!s || !key)
        return nullptr;
    const std::string k = iokit::ToStd(key);
    // Ids go out as 32-bit numbers, so 0x8000 and above stay positive. The caller owns the
    // returned object.
    SInt32 v;
    if (k == "idVendor")
        v = s->device->VendorId();
    else if (k == "idProduct")
        v = s->device->ProductId();
    else if (k == "USB Product Name")
        return CFStringCreateWithCString(kCFAllocatorDefault, s->name.c_str(), kCFStringEncodingUTF8);
    else
        return nullptr;
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
}

} // extern "C"

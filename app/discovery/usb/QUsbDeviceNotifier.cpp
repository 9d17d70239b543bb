/*
 * Watches IOKit for USB cameras of two vendors and reports their arrival and removal as Qt
 * signals. Start launches a thread in which RunNotifications registers four notifications and then
 * stays in a run loop; the callbacks go through Drain to HandleService, which builds the
 * UVC::Device, picks its key and calls back into the notifier. The context is shared by both
 * threads: port and observer are set before the thread starts, while the run loop reference is
 * handed back under a mutex. The destructor needs that reference to end the thread before it frees
 * what the callbacks use.
 */
#include "discovery/usb/QUsbDeviceNotifier.h"

#include "base/FmtTxt.h"
#include "base/QueuedHandOff.h"
#include "base/utils_CWLogManager.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#ifndef PYXA_USB_FIRST_VENDOR_ID
#define PYXA_USB_FIRST_VENDOR_ID 0x2F7A
#endif
#ifndef PYXA_USB_SECOND_VENDOR_ID
#define PYXA_USB_SECOND_VENDOR_ID 0x2F7B
#endif

const uint16_t QUsbDeviceNotifier::c_FirstVendorId = PYXA_USB_FIRST_VENDOR_ID;
const uint16_t QUsbDeviceNotifier::c_SecondVendorId = PYXA_USB_SECOND_VENDOR_ID;

struct UsbNotificationContext
{
    IONotificationPortRef m_NotifyPort = nullptr;
    CFRunLoopRef m_RunLoop = nullptr; // retained; set by the notification thread
    UsbDeviceObserver* m_pObserver = nullptr;
    // Matched and terminated for the second vendor, then the same pair for the first; a slot still
    // 0 was not filled.
    io_iterator_t m_Iterators[4] = {};
    std::thread m_Thread;

    std::mutex m_ReadyMutex;
    std::condition_variable m_Ready;

    // Notification thread only: the key each announced camera got, by registry entry.
    std::map<uint64_t, std::string> m_Keys;
};

namespace {

constexpr int c_ProductKind3 = 53529; // 0xD119
constexpr int c_ProductKind4 = 53530; // 0xD11A

void Log(const std::string& text)
{
    strnlog(logrec_info, text.data(), static_cast<unsigned long>(text.size()));
}

// Gives 0 when the property is missing or is not a number, which DeviceKind then treats like an
// unknown id. Both CF objects come from Create calls, so they are released here.
uint16_t Property16(io_service_t service, const char* key)
{
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, name, kCFAllocatorDefault, 0);
    CFRelease(name);
    SInt32 v = 0;
    if (value) {
        if (CFGetTypeID(value) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &v);
        CFRelease(value);
    }
    return static_cast<uint16_t>(v);
}

bool KeyInUse(const UsbNotificationContext& ctx, const std::string& key)
{
    for (const auto& [id, used] : ctx.m_Keys)
        if (used == key)
            return true;
    return false;
}

void HandleService(UsbNotificationContext& ctx, io_service_t service, bool added)
{
    io_name_t name;
    if (IORegistryEntryGetName(service, name) != kIOReturnSuccess) {
        Log("IORegistryEntryGetName\n");
        return;
    }
    uint64_t entryId = 0;
    IORegistryEntryGetRegistryEntryID(service, &entryId);
    const std::string baseKey = QUsbDeviceNotifier::KeyName(name);

    if (!added) {
        std::string key = baseKey;
        // The name alone can't tell two equal cameras apart, so the key given on arrival is looked
        // up by registry entry. A camera without an entry, such as one whose Device could not be
        // built, falls back to the key made from its name.
        const auto known = ctx.m_Keys.find(entryId);
        if (known != ctx.m_Keys.end()) {
            key = known->second;
            ctx.m_Keys.erase(known);
        } else if (KeyInUse(ctx, key)) {
            return; // that key is another camera's, which is still plugged in
        }
        ctx.m_pObserver->OnDeviceRemoved(key);
        base::LogRecord(base::CFmtTxt<>("device removed: %0%").Arg(key), logrec_info);
        return;
    }

    const int kind =
        QUsbDeviceNotifier::DeviceKind(Property16(service, "idVendor"), Property16(service, "idProduct"));
    std::shared_ptr<UVC::Device> device;
    try {
        device = std::make_shared<UVC::Device>(service, QUsbDeviceNotifier::ReadsControls(kind));
    } catch (const std::exception& e) {
        std::fputs(e.what(), stdout);
        std::fflush(stdout);
        return;
    }
    // Two cameras of the same name each get a key of their own: the later one a suffix.
    std::string key = baseKey;
    // The full candidate is tested each time, since a suffix can equal another camera's own name.
    // With "Web Cam 2" (peb-Cam-2) and one "Web Cam" (peb-Cam) plugged in, a second "Web Cam"
    // finds n = 2 taken and gets peb-Cam-3.
    for (int n = 2; KeyInUse(ctx, key); ++n)
        key = baseKey + "-" + std::to_string(n);
    // Recorded after the device was built and before it is announced, so a failed construction
    // reserves no key.
    ctx.m_Keys[entryId] = key;
    ctx.m_pObserver->OnDeviceAdded(key, kind, device);
}

void Drain(void* refCon, io_iterator_t iterator, bool added)
{
    auto& ctx = *static_cast<UsbNotificationContext*>(refCon);
    // The iterator has to be emptied, because IOKit arms the notification again only once
    // IOIteratorNext has returned 0. Each service it returns carries a reference that is released
    // here.
    while (io_service_t service = IOIteratorNext(iterator)) {
        HandleService(ctx, service, added);
        IOObjectRelease(service);
    }
}

void DeviceMatched(void* refCon, io_iterator_t iterator)
{
    Drain(refCon, iterator, true);
}

void DeviceTerminated(void* refCon, io_iterator_t iterator)
{
    Drain(refCon, iterator, false);
}

bool Register(UsbNotificationContext& ctx, uint16_t vendor, bool terminated, io_iterator_t& slot)
{
    CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
    if (!matching) {
        Log("Failed to create matching dictionary for kIOUSBDeviceClassName");
        return false;
    }
    const SInt32 vendorValue = vendor;
    CFNumberRef vendorNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendorValue);
    CFDictionarySetValue(matching, CFSTR("idVendor"), vendorNumber);
    // The dictionary holds its own reference by now. The dictionary itself is not released in this
    // method, because IOServiceAddMatchingNotification consumes the reference passed to it.
    CFRelease(vendorNumber);
    if (vendor == QUsbDeviceNotifier::c_SecondVendorId) {
        // The wildcard matches any product of this vendor; for the other vendor the array below
        // limits the match to two products.
        CFDictionarySetValue(matching, CFSTR("idProduct"), CFSTR("*"));
    } else {
        const SInt32 products[2] = {c_ProductKind3, c_ProductKind4};
        CFNumberRef numbers[2] = {CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &products[0]),
                                  CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &products[1])};
        CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(numbers), 2,
                                         &kCFTypeArrayCallBacks);
        CFDictionarySetValue(matching, CFSTR("idProductArray"), array);
        CFRelease(array);
        CFRelease(numbers[0]);
        CFRelease(numbers[1]);
    }
    const IOServiceMatchingCallback callback = terminated ? DeviceTerminated : DeviceMatched;
    const kern_return_t kr = IOServiceAddMatchingNotification(
        ctx.m_NotifyPort, terminated ? kIOTerminatedNotification : kIOMatchedNotification, matching, callback,
        &ctx, &slot);
    if (kr != kIOReturnSuccess) {
        Log("IOServiceAddMatchingNotification failed for kIOMatchedNotification");
        return false;
    }
    return true;
}

void RunNotifications(UsbNotificationContext* ctx)
{
    CFRunLoopRef runLoop = CFRunLoopGetCurrent();
    // The thread's own reference ends with the thread, but the destructor still uses the run loop
    // after the join; it makes the balancing release.
    CFRetain(runLoop);
    {
        std::lock_guard<std::mutex> lock(ctx->m_ReadyMutex);
        ctx->m_RunLoop = runLoop;
    }
    ctx->m_Ready.notify_all();
    CFRunLoopAddSource(runLoop, IONotificationPortGetRunLoopSource(ctx->m_NotifyPort), kCFRunLoopDefaultMode);

    const uint16_t c_Second = QUsbDeviceNotifier::c_SecondVendorId;
    const uint16_t c_First = QUsbDeviceNotifier::c_FirstVendorId;
    // The first failure skips the remaining registrations and ends the thread, with nothing armed.
    // The run loop is already published, so the destructor does not wait in vain.
    if (!Register(*ctx, c_Second, false, ctx->m_Iterators[0]) ||
        !Register(*ctx, c_Second, true, ctx->m_Iterators[1]) ||
        !Register(*ctx, c_First, false, ctx->m_Iterators[2]) ||
        !Register(*ctx, c_First, true, ctx->m_Iterators[3]))
        return;
    // Every notification is registered before any is armed: announcing the cameras present takes
    // long enough for one to be unplugged meanwhile, and its removal must find the notification
    // that reports it.
    DeviceMatched(ctx, ctx->m_Iterators[0]);
    // Called to arm the notification, even if no camera has gone yet.
    DeviceTerminated(ctx, ctx->m_Iterators[1]);
    DeviceMatched(ctx, ctx->m_Iterators[2]);
    DeviceTerminated(ctx, ctx->m_Iterators[3]);
    CFRunLoopRun();
}

} // namespace

QUsbDeviceNotifier::QUsbDeviceNotifier()
{
    // Queued connections copy their arguments, which takes a type registered under the name used
    // in the signal. The static makes this happen once, however many notifiers exist.
    static const int s_registered =
        qRegisterMetaType<std::shared_ptr<UVC::Device>>("std::shared_ptr<UVC::Device>");
    (void)s_registered;
#ifdef PYXA_THREAD_CHECKER
    // The device crosses to the main thread with the emission (see OnDeviceAdded). The first
    // connection: its call is queued ahead of every receiver's.
    connect(
        this, &QUsbDeviceNotifier::UsbDeviceAdded, this, [this] { base::CQueuedHandOff::Arrived(this); },
        Qt::QueuedConnection);
#endif
}

QUsbDeviceNotifier::~QUsbDeviceNotifier()
{
    if (m_pContext) {
        UsbNotificationContext& ctx = *m_pContext;
        CFRunLoopRef runLoop;
        {
            std::unique_lock<std::mutex> lock(ctx.m_ReadyMutex);
            // Start returns without waiting for the thread, so the run loop may not be published
            // yet. The predicate also covers a notification sent before this wait began.
            ctx.m_Ready.wait(lock, [&] { return ctx.m_RunLoop != nullptr; });
            runLoop = ctx.m_RunLoop;
        }
        // The thread ends before the port goes, so that no callback runs into a freed port or
        // notifier.
        CFRunLoopStop(runLoop);
        ctx.m_Thread.join();
        CFRunLoopRemoveSource(runLoop, IONotificationPortGetRunLoopSource(ctx.m_NotifyPort),
                              kCFRunLoopDefaultMode);
        IONotificationPortDestroy(ctx.m_NotifyPort);
        for (io_iterator_t& it : ctx.m_Iterators) {
            if (it)
                IOObjectRelease(it);
            it = 0;
        }
        CFRelease(runLoop);
        m_pContext.reset();
    }
    // The map belongs to the notification thread until the join above, so it must not be touched
    // earlier.
    m_Devices.clear();
}

void QUsbDeviceNotifier::Start()
{
    if (m_pContext)
        return;
    m_pContext = std::make_unique<UsbNotificationContext>();
    m_pContext->m_NotifyPort = IONotificationPortCreate(kIOMasterPortDefault);
    m_pContext->m_pObserver = this;
    // Comes last: the thread reads port and observer without a lock, so both must be in place
    // before it exists.
    m_pContext->m_Thread = std::thread(RunNotifications, m_pContext.get());
}

// Runs on the notification thread, where HandleService built the device. That is the thread that
// has to push it over, since a QObject can only be moved away from the thread it lives in, and the
// move comes before the emission so that receivers find it on their side.
void QUsbDeviceNotifier::OnDeviceAdded(const std::string& keyName, int deviceKind,
                                       const std::shared_ptr<UVC::Device>& device)
{
    // The device is used on the main thread from now on.
    if (device && device->thread() != thread())
        device->moveToThread(thread());
    m_Devices[keyName] = device;
    const QString key = QString::fromUtf8(keyName.c_str());
    // Every receiver lives on the main thread, so the emission only queues calls there.
    base::CQueuedHandOff handOff(this);
    emit UsbDeviceAdded(key, deviceKind, device);
}

void QUsbDeviceNotifier::OnDeviceRemoved(const std::string& keyName)
{
    emit UsbDeviceRemoved(QString::fromUtf8(keyName.c_str()));
    m_Devices.erase(keyName);
}

std::string QUsbDeviceNotifier::KeyName(const std::string& registryName)
{
    std::string key = registryName;
    if (!key.empty()) {
        // Replace the whole first character, not just its first byte.
        size_t end = 1;
        // UTF-8 continuation bytes have the form 10xxxxxx. For a name starting with C3 A9, end
        // stops at 2 and both bytes become one "p".
        while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80)
            ++end;
        key.replace(0, end, "p");
    } else {
        key = "p";
    }
    for (char& c : key)
        if (c == ' ')
            c = '-';
    return key;
}

// Product 53529 of the first vendor gives 3, 53530 gives 4 and others 0. For the second vendor
// product 4 gives 3 and the rest 2, the one kind for which ReadsControls is false.
int QUsbDeviceNotifier::DeviceKind(uint16_t vendor, uint16_t product)
{
    if (vendor == c_FirstVendorId)
        return product == c_ProductKind3 ? 3 : product == c_ProductKind4 ? 4 : 0;
    if (vendor == c_SecondVendorId)
        return product == 4 ? 3 : 2;
    return 0;
}

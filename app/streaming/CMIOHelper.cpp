/*
 * Wraps the CoreMediaIO calls that find a virtual camera, exchange properties with it and feed its
 * sink stream. Bundle and device identifiers are first translated to object ids, which the later
 * calls take. Listeners carry the observer's pointer as their data, so the observer must outlive
 * its registration and be passed again for removal. Streaming goes from StartSinkStream through
 * repeated PushFrame calls to StopSinkStream, while the caller holds the queue, the next time and
 * the sequence number. The functions keep no state between calls and take no lock, so callers must
 * serialize use of one queue themselves.
 */
#include "streaming/CMIOHelper.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <os/log.h>

#include <cstdio>
#include <syslog.h>
#include <vector>

#include "base/FmtTxt.h"

namespace CMIOHelper {
namespace {

void Info(const base::CFmtTxt<>& text)
{
    base::LogRecord(text, logrec_info);
}

// The wildcards for scope and element let a property match wherever the object publishes it, so
// callers choose by selector alone.
CMIOObjectPropertyAddress Address(CMIOObjectPropertySelector selector)
{
    return {selector, kCMIOObjectPropertyScopeWildcard, kCMIOObjectPropertyElementWildcard};
}

// The text of a Core Foundation string the caller owns, released here.
std::string TakeText(CFStringRef text)
{
    // Null becomes empty text, which lets ReadText pass null for a failed read.
    if (!text)
        return std::string();
    // The characters are copied before the release, since the string may be gone after it.
    std::string out = text->utf8();
    CFRelease(text);
    return out;
}

// Reads a string property whose reference passes to the caller and is given up in TakeText. After
// a failure `out` is empty rather than left as it was, so an older text can't be taken for the
// answer.
OSStatus ReadText(CMIOObjectID object, CMIOObjectPropertySelector selector, std::string& out)
{
    const CMIOObjectPropertyAddress address = Address(selector);
    CFStringRef text = nullptr;
    UInt32 used = 0;
    const OSStatus status =
        CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof text, &used, &text);
    out = TakeText(status == kCMIOHardwareNoError ? text : nullptr);
    return status;
}

// 'pibi' or 'duid': a text translated to an object by the system object.
OSStatus Translate(CMIOObjectPropertySelector selector, const std::string& text, CMIOObjectID& out,
                   UInt32& used, bool logSize)
{
    CFStringRef input = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    // Creation gives null when, for example, the bytes aren't valid UTF-8; there is then nothing
    // to translate or release.
    if (!input)
        return kCMIOHardwareIllegalOperationError;
    // The structure holds addresses, not values: the system reads the string reference through the
    // first pointer and writes the object id through the second, straight into `out`. Both
    // variables, and the string itself, must therefore last until the call returns.
    AudioValueTranslation translation{&input, sizeof input, &out, sizeof out};
    if (logSize)
        Info(base::CFmtTxt<>("AudioValueTranslation size(%0%) bundle_id(%1%)")
                 .Arg(sizeof translation)
                 .Arg(text));
    const CMIOObjectPropertyAddress address = Address(selector);
    // The property's data is the whole translation structure, so `used` speaks of that structure's
    // bytes and not of the size of the id found.
    const OSStatus status = CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr,
                                                      sizeof translation, &used, &translation);
    CFRelease(input);
    return status;
}

// One notification can carry several addresses, so each is checked by selector. The observer is
// called once for each match, which means it has to cope with repeated calls for a single change.
OSStatus OnDevices(CMIOObjectID object, UInt32 count, const CMIOObjectPropertyAddress addresses[], void* data)
{
    Info(base::CFmtTxt<>("%0%  addresses %1%").Arg(object).Arg(count));
    auto* observer = static_cast<IDevicesObserver*>(data);
    for (UInt32 i = 0; i < count; ++i)
        if (addresses[i].mSelector == kCMIOHardwarePropertyDevices)
            observer->OnCameraDevicesChanged();
    return kCMIOHardwareNoError;
}

// A notification says that the property changed but not to what, so the value is read back from
// the device before the observer hears of it. If it changed twice in quick succession, both calls
// may deliver the later value.
OSStatus OnActiveFormat(CMIOObjectID device, UInt32 count, const CMIOObjectPropertyAddress addresses[],
                        void* data)
{
    Info(base::CFmtTxt<>("%0%  addresses %1%").Arg(device).Arg(count));
    auto* observer = static_cast<IPropertyObserver*>(data);
    for (UInt32 i = 0; i < count; ++i) {
        if (addresses[i].mSelector != kActiveFormat)
            continue;
        const CMIOObjectPropertyAddress address = Address(kActiveFormat);
        uint32_t value = 0;
        UInt32 used = 0;
        // Success alone isn't enough: an answer of any size other than four bytes doesn't fill
        // `value` as expected. Such an address is skipped, and the rest of the notification is
        // still handled.
        if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof value, &used, &value) !=
                kCMIOHardwareNoError ||
            used != sizeof value) {
            Info(base::CFmtTxt<>("Failed to get active resolution for device %0%").Arg(device));
            continue;
        }
        observer->OnActiveFormatChanged(device, value);
    }
    return kCMIOHardwareNoError;
}

// The application writes its own sink: nothing to do when the queue changes.
void QueueAltered(CMIOStreamID, void*, void*) {}

} // namespace

// The bytes belong to `archive`, which has to stay alive across the set call. When archiving
// yields nothing, the call is still made with a null pointer and length 0, and its status is what
// the caller gets.
OSStatus SendCommand(CMIOObjectID object, const NSDictionary* command)
{
    NSRef<NSData> archive = NSKeyedArchiver::archivedDataWithRootObject(command, false);
    const size_t length = archive ? archive->length() : 0;
    Info(base::CFmtTxt<>("Send Command length = %0%").Arg(length));
    const CMIOObjectPropertyAddress address = Address(kCommand);
    const OSStatus status = CMIOObjectSetPropertyData(object, &address, 0, nullptr, UInt32(length),
                                                      archive ? archive->bytes() : nullptr);
    Info(base::CFmtTxt<>("Send Command CMIO result %0% data.length = %1%").Arg(status).Arg(length));
    return status;
}

// Asks for the size of the translation first, then translates the bundle id to an object. The
// later queries on the provider only feed the log, so their failure doesn't change the returned
// id.
CMIOObjectID GetExtensionProvider(const std::string& bundleID)
{
    const CMIOObjectPropertyAddress pibi = Address(kCMIOHardwarePropertyPlugInForBundleID);
    UInt32 size = 0;
    OSStatus status = CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &pibi, 0, nullptr, &size);
    Info(base::CFmtTxt<>("GetExtensionProvider result %0% dataSize %1%").Arg(status).Arg(size));
    // Gives up only when the query failed and also left the size at 0. With an error but a size
    // filled in, the translation below is still tried and its own status decides.
    if (status != kCMIOHardwareNoError && size == 0)
        return 0;
    CMIOObjectID provider = 0;
    UInt32 used = 0;
    status = Translate(kCMIOHardwarePropertyPlugInForBundleID, bundleID, provider, used, true);
    Info(base::CFmtTxt<>("GetExtensionProvider result %0% dataSize %1% dataSizeUsed %2% plugin %3%")
             .Arg(status)
             .Arg(size)
             .Arg(used)
             .Arg(provider));
    if (status != kCMIOHardwareNoError)
        return 0;
    const CMIOObjectPropertyAddress version = Address(kVersion);
    // A translation can succeed and still yield 0, meaning no such plug-in, so the id is tested
    // before it is used as an object.
    if (provider && CMIOObjectHasProperty(provider, &version)) {
        status = CMIOObjectGetPropertyDataSize(provider, &version, 0, nullptr, &size);
        Info(base::CFmtTxt<>("GetExtensionProvider result %0% dataSize %1%").Arg(status).Arg(size));
        std::string text;
        status = ReadText(provider, kVersion, text);
        Info(base::CFmtTxt<>("GetExtensionProvider result %0% dataSize %1% dataSizeUsed %2% plugin %3%")
                 .Arg(status)
                 .Arg(size)
                 .Arg(size)
                 .Arg(text));
        const CMIOObjectPropertyAddress owned = Address(kCMIOObjectPropertyOwnedObjects);
        status = CMIOObjectGetPropertyDataSize(provider, &owned, 0, nullptr, &size);
        Info(base::CFmtTxt<>("GetExtensionProvider owned obj result %0% dataSize %1%").Arg(status).Arg(size));
    }
    return provider;
}

// Translates the identifier to a device, compares the device's plug-in with `endpoint`, and only
// then reads its streams. The stream outs are written on full success alone, so a caller who sets
// them to 0 beforehand can tell a device of another plug-in from a usable one.
CMIODeviceID GetDeviceIds(CMIOObjectID endpoint, const std::string& identifier, CMIOStreamID& sinkStream,
                          CMIOStreamID& sourceStream)
{
    CMIODeviceID device = 0;
    UInt32 used = 0;
    OSStatus status = Translate(kCMIOHardwarePropertyDeviceForUID, identifier, device, used, false);
    Info(
        base::CFmtTxt<>("ConnectToCamera result %0%  used %1% device=%2%").Arg(status).Arg(used).Arg(device));
    if (status != kCMIOHardwareNoError || device == 0)
        return 0;

    const CMIOObjectPropertyAddress plug = Address(kCMIODevicePropertyPlugIn);
    CMIOObjectID plugIn = 0;
    // The status is left out because `plugIn` starts at 0: if the read fails, it differs from any
    // real endpoint and the device counts as belonging to another plug-in.
    CMIOObjectGetPropertyData(device, &plug, 0, nullptr, sizeof plugIn, &used, &plugIn);
    std::string name;
    ReadText(device, kCMIOObjectPropertyName, name);
    std::fprintf(stderr, "%s\n", name.c_str());
    Info(base::CFmtTxt<>("device %0%").Arg(name));
    if (plugIn != endpoint) {
        Info(base::CFmtTxt<>("Plugin ids don't match %0% != %1%").Arg(plugIn).Arg(endpoint));
        return device;
    }
    os_log_syslog(LOG_NOTICE, "[Pyxa][undef] %s %d: 🟢 Get streams", __PRETTY_FUNCTION__, __LINE__);

    const CMIOObjectPropertyAddress streams = Address(kCMIODevicePropertyStreams);
    UInt32 size = 0;
    CMIOObjectGetPropertyDataSize(device, &streams, 0, nullptr, &size);
    // A stream id takes four bytes, so a size of 4 means one stream and ends here, while 8 is the
    // least that goes on. A failed size query leaves 0 and ends here too.
    if (size < 2 * sizeof(CMIOStreamID)) {
        Info(base::CFmtTxt<>("There is no sink stream in your device total streams - %0%")
                 .Arg(size / sizeof(CMIOStreamID)));
        return 0;
    }
    std::vector<CMIOStreamID> ids(size / sizeof(CMIOStreamID));
    status = CMIOObjectGetPropertyData(device, &streams, 0, nullptr, size, &used, ids.data());
    // The list can shrink between the size query and this read, so the count is checked again on
    // the bytes delivered. With room for 8 bytes but only 4 used, the second id would not be a
    // real stream.
    if (status != kCMIOHardwareNoError || used < 2 * sizeof(CMIOStreamID)) {
        Info(base::CFmtTxt<>("There is no sink stream in your device total streams - %0%")
                 .Arg(status == kCMIOHardwareNoError ? used / sizeof(CMIOStreamID) : 0));
        return 0;
    }
    // The roles come from position alone: the first stream is taken as the source and the second
    // as the sink. The plug-in must publish them in that order; further streams are ignored.
    sourceStream = ids[0];
    sinkStream = ids[1];
    Info(base::CFmtTxt<>("found device %0% source %1% sink %2%").Arg(name).Arg(sourceStream).Arg(sinkStream));
    return device;
}

OSStatus AddDevicesListener(IDevicesObserver* observer)
{
    const CMIOObjectPropertyAddress address = Address(kCMIOHardwarePropertyDevices);
    const OSStatus status =
        CMIOObjectAddPropertyListener(kCMIOObjectSystemObject, &address, OnDevices, observer);
    if (status != kCMIOHardwareNoError)
        Info(base::CFmtTxt<>("Error adding device listener"));
    return status;
}

// A registration is identified by object, address, function and data together, so all four must
// equal those given in AddDevicesListener.
OSStatus RemoveDevicesListener(IDevicesObserver* observer)
{
    const CMIOObjectPropertyAddress address = Address(kCMIOHardwarePropertyDevices);
    return CMIOObjectRemovePropertyListener(kCMIOObjectSystemObject, &address, OnDevices, observer);
}

OSStatus AddActiveFormatListener(CMIODeviceID device, IPropertyObserver* observer, uint32_t& value,
                                 bool& added)
{
    const CMIOObjectPropertyAddress address = Address(kActiveFormat);
    // The listener goes in before the first read, so a change between the two steps brings a
    // notification instead of being lost.
    OSStatus status = CMIOObjectAddPropertyListener(device, &address, OnActiveFormat, observer);
    added = status == kCMIOHardwareNoError;
    if (!added) {
        Info(base::CFmtTxt<>("Error adding listener"));
        return status;
    }
    UInt32 size = 0;
    status = CMIOObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
    // An error from here on leaves the listener installed and `added` true. Callers have to go by
    // `added`, not by the status, when deciding whether there is something to remove.
    if (status != kCMIOHardwareNoError) {
        Info(base::CFmtTxt<>("Error getting active_format data size"));
        return status;
    }
    UInt32 used = 0;
    status = CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof value, &used, &value);
    if (status != kCMIOHardwareNoError)
        Info(base::CFmtTxt<>("Error getting active_format data"));
    return status;
}

OSStatus RemoveActiveFormatListener(CMIODeviceID device, IPropertyObserver* observer)
{
    const CMIOObjectPropertyAddress address = Address(kActiveFormat);
    return CMIOObjectRemovePropertyListener(device, &address, OnActiveFormat, observer);
}

uint32_t GetDropCount(CMIODeviceID device)
{
    const CMIOObjectPropertyAddress address = Address(kDropCount);
    UInt32 size = 0;
    // The size is asked for the log only; the read below is tried whatever the outcome.
    if (CMIOObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kCMIOHardwareNoError)
        Info(base::CFmtTxt<>("Failed to get drop_count data size for device %0%").Arg(device));
    uint32_t count = 0;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof count, &used, &count) !=
        kCMIOHardwareNoError) {
        Info(base::CFmtTxt<>("Failed to get drop_count for device %0%").Arg(device));
        return 0;
    }
    return count;
}

// Writes a 32-bit zero to the same property that GetDropCount reads, since the count is kept by
// the device and not in the application.
OSStatus ResetDropCount(CMIODeviceID device)
{
    const CMIOObjectPropertyAddress address = Address(kDropCount);
    const uint32_t zero = 0;
    const OSStatus status = CMIOObjectSetPropertyData(device, &address, 0, nullptr, sizeof zero, &zero);
    if (status != kCMIOHardwareNoError)
        Info(base::CFmtTxt<>("Failed to reset drop_count for device %0%").Arg(device));
    return status;
}

OSStatus StartSinkStream(CMIODeviceID device, CMIOStreamID sinkStream, CMSimpleQueueRef& queue)
{
    // Copying the queue gives the caller a reference of its own, which StopSinkStream or the
    // failure branch below has to release.
    OSStatus status = CMIOStreamCopyBufferQueue(sinkStream, QueueAltered, nullptr, &queue);
    if (status == kCMIOHardwareNoError)
        status = CMIODeviceStartStream(device, sinkStream);
    if (status != kCMIOHardwareNoError) {
        // The copy may have succeeded and only the start failed, in which case the reference is
        // already held and must be dropped here.
        if (queue)
            CFRelease(queue);
        queue = nullptr;
        Info(base::CFmtTxt<>("Error starting sink stream"));
    }
    return status;
}

OSStatus StopSinkStream(CMIODeviceID device, CMIOStreamID sinkStream, CMSimpleQueueRef& queue)
{
    const OSStatus status = CMIODeviceStopStream(device, sinkStream);
    if (queue)
        CFRelease(queue);
    // The queue is released whatever the stop returned. Null makes a later PushFrame return at
    // once and keeps a second stop from releasing it again.
    queue = nullptr;
    return status;
}

void PushFrame(CVPixelBufferRef picture, int64_t presentationNs, CMTime& nextTime, uint64_t& sequence,
               CMSimpleQueueRef queue, bool reset)
{
    if (!queue)
        return;
    const int32_t capacity = CMSimpleQueueGetCapacity(queue);
    // With a capacity of 30, for instance, 29 waiting samples give 0.97 and are kept, while 30
    // give 1.0 and empty the queue. The test for a positive capacity comes first to keep the
    // division from having a zero divisor.
    if (reset || (capacity > 0 && double(CMSimpleQueueGetCount(queue)) / capacity >= 1.0)) {
        // The queue stores bare pointers and neither retains nor releases them, so each waiting
        // sample is released by hand. Resetting alone would lose those references.
        while (const void* old = CMSimpleQueueDequeue(queue))
            CFRelease(old);
        CMSimpleQueueReset(queue);
        Info(base::CFmtTxt<>("reset queue"));
    }
    const CMTime presentation = CMTimeMake(presentationNs, 1000000000);
    UInt32 discontinuity = kCMIOSampleBufferNoDiscontinuities;
    // Only the validity of `nextTime` counts. Its value isn't compared with the presentation time,
    // so a gap between two pictures doesn't raise the flag by itself.
    if (!CMTIME_IS_VALID(nextTime)) {
        Info(base::CFmtTxt<>("----- resync"));
        discontinuity = kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity;
    }
    // The invalid third time is the decode time; it means the samples are decoded in the order in
    // which they are presented.
    const CMSampleTimingInfo timing{CMTimeMake(kFrameDurationValue, kFrameDurationTimescale), presentation,
                                    kCMTimeInvalid};
    CMVideoFormatDescriptionRef description = nullptr;
    if (CMVideoFormatDescriptionCreateForImageBuffer(nullptr, picture, &description) == noErr &&
        description) {
        CMSampleBufferRef sample = nullptr;
        const OSStatus status = CMIOSampleBufferCreateForImageBuffer(nullptr, picture, description, &timing,
                                                                     sequence, discontinuity, &sample);
        CFRelease(description);
        // On success the reference from the creation passes to the queue, and whoever dequeues the
        // sample releases it. If the queue refuses it, that reference is still held here and has
        // to go.
        if (status == noErr && sample && CMSimpleQueueEnqueue(queue, sample) != noErr)
            CFRelease(sample);
    }
    ++sequence;
    // The duration in nanoseconds, rounded: 33,366,700.
    constexpr int64_t durationNs =
        (kFrameDurationValue * 1000000000 + kFrameDurationTimescale / 2) / kFrameDurationTimescale;
    // A picture presented at 1,000,000,000 ns, for example, sets the next time to 1,033,366,700
    // ns.
    nextTime = CMTimeMake(presentationNs + durationNs, 1000000000);
}

} // namespace CMIOHelper

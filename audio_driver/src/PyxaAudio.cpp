// The driver's entry points: the factory the driver bundle names, and the table of functions
// the audio server calls. Every entry checks its arguments, finds the object the call is for and
// hands the call on; no exception reaches the server.
#include "CPlugInInterface.h"
#include "DriverLog.h"

#include "base/CFUtils.h"

#include <cstring>

namespace {

// These are typed as OSStatus because the lambdas below return them beside results of the called
// objects, and a lambda with several returns must deduce one type from all of them. The raw
// constants are enumerators and would not match.
constexpr OSStatus kNoError = kAudioHardwareNoError;
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kIllegal = kAudioHardwareIllegalOperationError;

// Compares the 16 raw bytes of both IDs. REFIID is a byte struct passed by value while the
// constants are CFUUIDRef objects, so b is unpacked first; b must not be null.
bool SameUUID(REFIID a, CFUUIDRef b)
{
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(b);
    return std::memcmp(&a, &bytes, sizeof bytes) == 0;
}

// Runs an entry's body; a failure of a lock (or any other exception) answers 'what'.
template <class Fn> OSStatus Guarded(const char* entry, Fn fn)
{
    try {
        // The body runs inside the try, so whatever it throws, from a failed lock to a failed
        // allocation, ends here. Pointer checks that need no body are made by the entries before
        // they call this.
        return fn();
    } catch (const std::exception& e) {
        LOG_ERROR("%s failed: %s", entry, e.what());
    } catch (...) {
        LOG_ERROR("%s failed", entry);
    }
    // Reached only after one of the handlers has logged; a body that returns normally leaves
    // through the try with its own status.
    return kAudioHardwareUnspecifiedError;
}

// Text for the connect and disconnect log lines. A null info or a client without a bundle ID gives
// an empty string, so neither log line has to test for it.
std::string BundleIDText(const AudioServerPlugInClientInfo* info)
{
    return info && info->mBundleID ? StrFromCFType(info->mBundleID) : std::string();
}

// Checks run in order: driver reference, output pointer, then the ID. An ID other than the two
// accepted below ends in E_NOINTERFACE without a reference being taken.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("E_FAIL)");
        return E_FAIL;
    }
    if (!outInterface) {
        LOG_ERROR("E_POINTER)");
        return E_POINTER;
    }
    // Both IDs get the same pointer, because the driver's function table starts with the IUnknown
    // entries and so serves as either interface.
    if (SameUUID(uuid, kAudioServerPlugInDriverInterfaceUUID) || SameUUID(uuid, IUnknownUUID)) {
        // The reference is counted before the pointer is handed out: the caller owns it and gives
        // it back through Release.
        plugIn->AddRef();
        *outInterface = driver;
        LOG_INFO("Found Interface ");
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG AddRef(void* driver)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    return plugIn ? plugIn->AddRef() : 0;
}

// Answers the count the plug-in object reports after the release. A reference that FromDriver does
// not accept gives 0 and changes no count.
ULONG Release(void* driver)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    return plugIn ? plugIn->Release() : 0;
}

OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn)
        return kBadObject;
    // __func__ is evaluated here, in the entry itself, so the log names "Initialize". Written
    // inside the lambda it would name the lambda's call operator instead.
    return Guarded(__func__, [&] { return plugIn->Initialize(host); });
}

// Only a null driver is told apart. Any other reference gets the same refusal, so it is not looked
// up and the remaining arguments stay unnamed.
OSStatus CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*)
{
    // Devices are made by the application's commands only.
    return driver ? kAudioHardwareUnsupportedOperationError : kBadObject;
}

// Refuses as CreateDevice does, even when the ID belongs to an existing device. The ID is not
// looked at.
OSStatus DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID)
{
    return driver ? kAudioHardwareUnsupportedOperationError : kBadObject;
}

// Registers a client with one device. The status for a found device is the one AddClient gives, so
// the device itself can turn a client away.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                         const AudioServerPlugInClientInfo* info)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("bad driver reference");
        return kBadObject;
    }
    return Guarded(__func__, [&] {
        // Logged before the lookup, so a client that names an unknown device still leaves its
        // bundle ID in the log ahead of the error.
        LOG_INFO("Client %s Connected", BundleIDText(info).c_str());
        // The shared_ptr keeps the device alive until the lambda ends, even if another thread
        // drops it from the plug-in meanwhile.
        std::shared_ptr<CDevice> device = plugIn->FindDevice(deviceID);
        if (!device) {
            LOG_ERROR("bad device ID");
            return kBadObject;
        }
        // Without client info the client is registered under ID 0, and RemoveDeviceClient falls
        // back to the same 0, so the two calls still pair up.
        return device->AddClient(info ? info->mClientID : 0);
    });
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                            const AudioServerPlugInClientInfo* info)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("bad driver reference");
        return kBadObject;
    }
    return Guarded(__func__, [&] {
        LOG_INFO("Client %s Disconnected", BundleIDText(info).c_str());
        std::shared_ptr<CDevice> device = plugIn->FindDevice(deviceID);
        if (!device) {
            LOG_ERROR("bad device ID");
            return kBadObject;
        }
        // RemoveClient's outcome is not passed on. Once the device is found the answer is
        // kNoError, whether or not the client was known to it.
        device->RemoveClient(info ? info->mClientID : 0);
        return kNoError;
    });
}

// Applies no change: the action number and the change data are ignored. The call just reports
// whether the device still exists, as kNoError or kBadObject.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt64,
                                          void*)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("kAudioHardwareBadObjectError");
        return kBadObject;
    }
    return Guarded(__func__, [&] {
        if (plugIn->FindDevice(deviceID)) {
            LOG_INFO("Do nothing");
            return kNoError;
        }
        LOG_INFO("No such device");
        return kBadObject;
    });
}

// Refused with the same null test as CreateDevice. As the matching perform call changes nothing,
// there is no pending state here to undo.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID, UInt64, void*)
{
    return driver ? kAudioHardwareUnsupportedOperationError : kBadObject;
}

// The result is a Boolean and not a status, so a bad driver, a null address, an unknown object and
// an exception all come out as false.
Boolean HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                    const AudioObjectPropertyAddress* address)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("kAudioHardwareBadObjectError");
        return false;
    }
    if (!address)
        return false;
    bool has = false;
    // Guarded's status is dropped on purpose of the return type: if the body throws before the
    // assignment, has keeps its initial false and that is the answer.
    Guarded(__func__, [&] {
        // FindObject returns a raw pointer and takes keep so that a device can be held while the
        // pointer is in use. It must be declared outside the use of object and live until the last
        // call on it; the other property entries follow the same pattern.
        std::shared_ptr<CDevice> keep;
        CObjectInterface* object = plugIn->FindObject(objectID, keep);
        has = object && object->HasProperty(*address);
        return kNoError;
    });
    return has;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("kAudioHardwareBadObjectError");
        return kBadObject;
    }
    // Tested before the body runs because *address is bound to a reference there, which a null
    // pointer may not be.
    if (!address || !outIsSettable) {
        LOG_ERROR("kAudioHardwareIllegalOperationError");
        return kIllegal;
    }
    return Guarded(__func__, [&] {
        std::shared_ptr<CDevice> keep;
        CObjectInterface* object = plugIn->FindObject(objectID, keep);
        // An ID that matches no object gives kBadObject; otherwise the object's own status goes
        // back, and it is the object that fills outIsSettable.
        return object ? object->IsPropertySettable(*address, outIsSettable) : kBadObject;
    });
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* outDataSize)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("kAudioHardwareBadObjectError");
        return kBadObject;
    }
    if (!address || !outDataSize) {
        LOG_ERROR("kAudioHardwareBadObjectError");
        return kIllegal;
    }
    return Guarded(__func__, [&] {
        std::shared_ptr<CDevice> keep;
        CObjectInterface* object = plugIn->FindObject(objectID, keep);
        // Qualifier and its size are handed on untouched, as their meaning depends on the
        // property. The object writes the size, so for an unknown object outDataSize is left as it
        // was.
        return object ? object->GetPropertyDataSize(*address, qualifierSize, qualifier, outDataSize)
                      : kBadObject;
    });
}

// Reads one property value. Each missing argument has its own test so that the log tells which one
// it was, while the server sees kIllegal for all three.
OSStatus GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 inDataSize, UInt32* outDataSize, void* outData)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("bad driver reference");
        return kBadObject;
    }
    if (!address) {
        LOG_ERROR("no address");
        return kIllegal;
    }
    // This test must come before the body, which dereferences outDataSize to pass it as a
    // reference.
    if (!outDataSize) {
        LOG_ERROR("no place to put the return value size");
        return kIllegal;
    }
    if (!outData) {
        LOG_ERROR("no place to put the return value");
        return kIllegal;
    }
    return Guarded(__func__, [&] {
        std::shared_ptr<CDevice> keep;
        CObjectInterface* object = plugIn->FindObject(objectID, keep);
        // inDataSize is the room in outData, and outDataSize receives the size actually written;
        // the object that owns the property has to respect the first and set the second.
        return object ? object->GetPropertyData(*address, qualifierSize, qualifier, inDataSize, *outDataSize,
                                                outData)
                      : kBadObject;
    });
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 dataSize, const void* data)
{
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR(" bad driver reference");
        return kBadObject;
    }
    if (!address) {
        LOG_ERROR("no address");
        return kIllegal;
    }
    // The selector is a four-character code printed as a decimal number. The nominal sample rate,
    // 'nsrt', is 0x6E737274 and shows up as 1853059700.
    LOG_TRACE("SetProperty %d", static_cast<int>(address->mSelector));
    return Guarded(__func__, [&] {
        // The plug-in object is set through its own method because that one also takes the calling
        // process ID, which the common SetPropertyData of the other objects has no parameter for.
        if (objectID == kAudioObjectPlugInObject)
            return plugIn->SetPlugInPropertyData(clientProcessID, *address, qualifierSize, qualifier,
                                                 dataSize, data);
        std::shared_ptr<CDevice> keep;
        CObjectInterface* object = plugIn->FindObject(objectID, keep);
        return object ? object->SetPropertyData(*address, qualifierSize, qualifier, dataSize, data)
                      : kBadObject;
    });
}

// The device of an IO call, or a log line and null.
std::shared_ptr<CDevice> IODevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, OSStatus& status)
{
    // Each IO entry calls this from inside its Guarded body, so an exception thrown by either
    // lookup is turned into a status as well.
    CPlugInInterface* plugIn = CPlugInInterface::FromDriver(driver);
    if (!plugIn) {
        LOG_ERROR("bad driver reference");
        // status is written on failure alone. Callers start it at kNoError and return it when the
        // pointer is null, so a failure path added here must set it, or the entry would report
        // success without a device.
        status = kBadObject;
        return nullptr;
    }
    std::shared_ptr<CDevice> device = plugIn->FindDevice(deviceID);
    if (!device) {
        LOG_ERROR("bad device ID");
        status = kBadObject;
    }
    // The caller holds this shared_ptr for the length of its IO call, which keeps the device alive
    // while the audio thread is inside it.
    return device;
}

OSStatus StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        // The device's status is returned if there is a device, otherwise the kBadObject that
        // IODevice stored. The IO entries below that return a device result use the same form.
        return device ? device->StartIO(clientID) : status;
    });
}

OSStatus StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        // No result is taken from the device's StopIO, so stopping a found device answers
        // kNoError, and status differs from that only when the lookup failed.
        if (device)
            device->StopIO(clientID);
        return status;
    });
}

// With a bad driver or device ID none of the three outputs is written, so the caller must look at
// the status before using them.
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        return device ? device->GetZeroTimeStamp(clientID, outSampleTime, outHostTime, outSeed) : status;
    });
}

// The device decides per operation ID whether it takes part and whether it works in place. Both
// answers come from the device and stay unwritten when it is not found.
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        return device ? device->WillDoIOOperation(clientID, operationID, outWillDo, outWillDoInPlace)
                      : status;
    });
}

// Opens an operation of an IO cycle; DoIOOperation moves the data and EndIOOperation closes it.
// cycleInfo is handed on here without the null test that DoIOOperation makes.
OSStatus BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                          UInt32 operationID, UInt32 frameCount,
                          const AudioServerPlugInIOCycleInfo* cycleInfo)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        return device ? device->BeginIOOperation(clientID, operationID, frameCount, cycleInfo) : status;
    });
}

// The one IO entry that names a stream and carries audio buffers. It therefore checks more than
// its neighbours, in this order: device, stream, then cycle info and main buffer.
OSStatus DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID,
                       UInt32 clientID, UInt32 operationID, UInt32 frameCount,
                       const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer, void* secondaryBuffer)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        if (!device)
            return status;
        // Asks the device and not the plug-in, so an ID that belongs to a different device is
        // rejected.
        if (!device->FindObject(streamID)) {
            LOG_ERROR("bad stream ID");
            return kBadObject;
        }
        // A null main buffer is accepted when there is nothing to move: 0 frames with no buffer go
        // on to the device, 512 frames with no buffer give kIllegal. The secondary buffer may be
        // null and is not tested.
        if (!cycleInfo || (!mainBuffer && frameCount))
            return kIllegal;
        return device->DoIOOperation(streamID, clientID, operationID, frameCount, cycleInfo, mainBuffer,
                                     secondaryBuffer);
    });
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                        UInt32 operationID, UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo)
{
    return Guarded(__func__, [&] {
        OSStatus status = kNoError;
        std::shared_ptr<CDevice> device = IODevice(driver, deviceID, status);
        return device ? device->EndIOOperation(clientID, operationID, frameCount, cycleInfo) : status;
    });
}

} // namespace

// Filled by position, so the order must follow the interface's declaration; the leading null is
// its reserved slot. Neighbours such as StartIO and StopIO share a signature, and swapping them
// would compile and misroute calls. The entries have internal linkage and are reached through this
// table.
AudioServerPlugInDriverInterface g_PyxaAudioDriverInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};

// C linkage and default visibility keep the symbol exported under this exact name, by which the
// host finds it in the bundle. The allocator argument is ignored.
extern "C" __attribute__((visibility("default"))) void* PyxaAudio_Create(CFAllocatorRef,
                                                                         CFUUIDRef requestedTypeUUID)
{
    LOG_INFO("PyxaAudio");
    // Null is tested first because CFEqual does not accept it. A request for any other plug-in
    // type gets a null pointer, which tells the host that this factory has nothing to offer.
    if (!requestedTypeUUID || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID))
        return nullptr;
    // Guarded cannot be used here, since it answers an OSStatus and this function has to answer a
    // pointer; a failure is reported as null.
    try {
        return CPlugInInterface::Create();
    } catch (const std::exception& e) {
        LOG_ERROR("PyxaAudio_Create failed: %s", e.what());
        return nullptr;
    }
}

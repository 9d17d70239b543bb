/*
 * Hands out reference-counted function tables through which a client reaches a USB device or one
 * of its interfaces. IOCreatePlugInInterfaceForService checks the service and the requested types
 * and makes a plug-in object; querying that object makes a device or interface object, which
 * shares the plug-in's service and works through service->device. CreateInterfaceIterator leads
 * back to the start: it registers an iterator of interface services that the same entry point
 * accepts. A new object carries one reference, owned by whoever receives its handle. Each device
 * object caches configuration descriptors under its own mutex.
 */
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include "IOKitObjects.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

bool SameUuid(const CFUUIDBytes& a, CFUUIDRef b)
{
    const CFUUIDBytes bb = CFUUIDGetUUIDBytes(b);
    return std::memcmp(&a, &bb, sizeof(a)) == 0;
}

// A COM-style object: the handle given out is the address of its table pointer, which comes
// first, so the object is found again from the handle.
template <class Table> struct ComObject
{
    Table* table;
    // Starts at 1 for the caller who receives the handle, so creating an object needs no AddRef.
    std::atomic<ULONG> refs{1};
    std::shared_ptr<iokit::Service> service;

    static ComObject* From(void* self) { return reinterpret_cast<ComObject*>(self); }
    Table** Handle() { return &table; }
};

template <class Table> ULONG ReleaseOf(void* self)
{
    auto* o = ComObject<Table>::From(self);
    // The decrement yields the new count atomically, so one thread alone sees zero and deletes.
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --o->refs;
    if (left == 0)
        delete o;
    return left;
}

template <class Table> ULONG AddRef(void* self)
{
    return ++ComObject<Table>::From(self)->refs;
}

// Device interface.
struct DeviceObject : ComObject<IOUSBDeviceInterface300>
{
    std::mutex mutex;
    std::map<UInt8, std::vector<uint8_t>> configs; // handed out by pointer; never changed once stored
};

DeviceObject* Dev(void* self)
{
    // The downcast holds only for handles whose object was created as a DeviceObject, which is the
    // case for those using g_deviceTable.
    return static_cast<DeviceObject*>(ComObject<IOUSBDeviceInterface300>::From(self));
}

// Separate from ReleaseOf because the delete must go through DeviceObject: the base has no virtual
// destructor, and deleting through it would not properly destroy the mutex and the descriptor
// cache.
ULONG DeviceRelease(void* self)
{
    auto* o = Dev(self);
    const ULONG left = --o->refs;
    if (left == 0)
        delete o;
    return left;
}

// Used by the device and interface tables, so neither leads to another interface; new ones come
// from the plug-in's query. The out pointer is cleared so that a caller ignoring the result does
// not use a stale value.
HRESULT NoQuery(void*, REFIID, LPVOID* ppv)
{
    if (ppv)
        *ppv = nullptr;
    return E_NOINTERFACE;
}

// Finds a configuration descriptor in the cache, or reads, checks and stores it on first use.
// Failures are not stored, so the next call asks the device again.
IOReturn ConfigOf(DeviceObject* d, UInt8 index, const std::vector<uint8_t>*& out)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->configs.find(index);
    if (it == d->configs.end()) {
        std::vector<uint8_t> bytes;
        const IOReturn r = d->service->device->GetConfigurationDescriptor(index, bytes);
        if (r != kIOReturnSuccess)
            return r;
        // Callers walk wTotalLength bytes: a descriptor shorter than it claims is refused.
        if (bytes.size() < sizeof(IOUSBConfigurationDescriptor) || bytes[1] != kUSBConfDesc)
            return kIOReturnError;
        // wTotalLength is little-endian: bytes 0x20 0x01 give 0x0120, which is 288. A total below
        // the header size is refused too, since the header itself counts towards it.
        const size_t total = bytes[2] | (bytes[3] << 8);
        if (total < sizeof(IOUSBConfigurationDescriptor) || total > bytes.size())
            return kIOReturnError;
        // Drops whatever follows the stated total, so the cached size equals wTotalLength.
        bytes.resize(total);
        it = d->configs.emplace(index, std::move(bytes)).first;
    }
    // Still valid after the lock is released: map nodes do not move when others are inserted, and
    // no entry is changed or erased before the object dies.
    out = &it->second;
    return kIOReturnSuccess;
}

IOReturn GetDeviceVendor(void* self, UInt16* v)
{
    if (!v)
        return kIOReturnBadArgument;
    *v = Dev(self)->service->device->VendorId();
    return kIOReturnSuccess;
}

IOReturn GetDeviceProduct(void* self, UInt16* v)
{
    if (!v)
        return kIOReturnBadArgument;
    *v = Dev(self)->service->device->ProductId();
    return kIOReturnSuccess;
}

IOReturn GetNumberOfConfigurations(void* self, UInt8* n)
{
    if (!n)
        return kIOReturnBadArgument;
    return Dev(self)->service->device->GetNumberOfConfigurations(*n);
}

IOReturn GetConfigurationDescriptorPtr(void* self, UInt8 index, IOUSBConfigurationDescriptorPtr* desc)
{
    if (!desc)
        return kIOReturnBadArgument;
    // The caller receives a pointer into the cache, not a copy. It must not write through it or
    // free it, and must not use it after the last Release of this device object.
    const std::vector<uint8_t>* bytes = nullptr;
    const IOReturn r = ConfigOf(Dev(self), index, bytes);
    if (r != kIOReturnSuccess)
        return r;
    *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(const_cast<uint8_t*>(bytes->data()));
    return kIOReturnSuccess;
}

IOReturn SetConfiguration(void* self, UInt8 value)
{
    return Dev(self)->service->device->SetConfiguration(value);
}

// The wanted value is 16 bits wide so that the "don't care" constant lies outside the range of a
// descriptor byte; 0xFF therefore remains a class that can be asked for.
bool Wanted(UInt16 wanted, uint8_t actual)
{
    return wanted == kIOUSBFindInterfaceDontCare || wanted == actual;
}

// Lists the interfaces matching all four criteria. No match is still a success and yields an empty
// iterator.
IOReturn CreateInterfaceIterator(void* self, IOUSBFindInterfaceRequest* req, io_iterator_t* iter)
{
    if (!req || !iter)
        return kIOReturnBadArgument;
    auto* d = Dev(self);
    const std::vector<uint8_t>* bytes = nullptr;
    const IOReturn r = ConfigOf(d, 0, bytes);
    if (r != kIOReturnSuccess)
        return r;
    auto it = std::make_shared<iokit::Iterator>();
    for (const iokit::SUsbInterface& itf : iokit::ParseInterfaces(bytes->data(), bytes->size())) {
        if (!Wanted(req->bInterfaceClass, itf.interfaceClass) ||
            !Wanted(req->bInterfaceSubClass, itf.interfaceSubClass) ||
            !Wanted(req->bInterfaceProtocol, itf.interfaceProtocol) ||
            !Wanted(req->bAlternateSetting, itf.alternateSetting))
            continue;
        // Each match gets its own copy of the device's service. Setting the interface number on
        // the copy is what makes IOCreatePlugInInterfaceForService treat it as an interface, not a
        // device.
        auto s = std::make_shared<iokit::Service>(*d->service);
        s->interfaceNumber = itf.number;
        s->interface = itf;
        it->items.push_back(std::move(s));
    }
    *iter = iokit::RegisterObject(std::move(it));
    return kIOReturnSuccess;
}

// One table serves all device objects. The entries are positional and must keep the order of the
// struct's members.
IOUSBDeviceInterface300 g_deviceTable = {
    nullptr,
    NoQuery,
    AddRef<IOUSBDeviceInterface300>,
    DeviceRelease,
    GetDeviceVendor,
    GetDeviceProduct,
    GetNumberOfConfigurations,
    GetConfigurationDescriptorPtr,
    SetConfiguration,
    CreateInterfaceIterator,
};

// Interface interface.
using InterfaceObject = ComObject<IOUSBInterfaceInterface300>;

InterfaceObject* Itf(void* self)
{
    return InterfaceObject::From(self);
}

IOReturn GetInterfaceNumber(void* self, UInt8* n)
{
    if (!n)
        return kIOReturnBadArgument;
    *n = Itf(self)->service->interface.number;
    return kIOReturnSuccess;
}

IOReturn GetInterfaceClass(void* self, UInt8* n)
{
    if (!n)
        return kIOReturnBadArgument;
    *n = Itf(self)->service->interface.interfaceClass;
    return kIOReturnSuccess;
}

IOReturn GetInterfaceSubClass(void* self, UInt8* n)
{
    if (!n)
        return kIOReturnBadArgument;
    *n = Itf(self)->service->interface.interfaceSubClass;
    return kIOReturnSuccess;
}

// Accepts pipe 0 alone, the default control pipe, and insists on a buffer when wLength is above
// zero. The device also needs the interface number, to find which driver holds that interface.
IOReturn ControlRequest(void* self, UInt8 pipeRef, IOUSBDevRequest* req)
{
    if (pipeRef != 0 || !req || (req->wLength > 0 && !req->pData))
        return kIOReturnBadArgument;
    const auto& s = Itf(self)->service;
    return s->device->ControlRequest(s->interface.number, *req);
}

IOUSBInterfaceInterface300 g_interfaceTable = {
    nullptr,
    NoQuery,
    AddRef<IOUSBInterfaceInterface300>,
    ReleaseOf<IOUSBInterfaceInterface300>,
    GetInterfaceNumber,
    GetInterfaceClass,
    GetInterfaceSubClass,
    ControlRequest,
};

// Plug-in.
struct PlugInObject : ComObject<IOCFPlugInInterface>
{
    // Fixed at creation; decides which of the two interface IDs PlugInQuery answers to.
    bool forDevice = false;
};

// Every successful query builds a new object with its own count. It holds the service by shared
// pointer, so the client may release the plug-in and go on using the result.
HRESULT PlugInQuery(void* self, REFIID iid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    auto* p = static_cast<PlugInObject*>(ComObject<IOCFPlugInInterface>::From(self));
    if (p->forDevice && SameUuid(iid, kIOUSBDeviceInterfaceID300)) {
        auto* d = new DeviceObject;
        d->table = &g_deviceTable;
        d->service = p->service;
        *ppv = d->Handle();
        return S_OK;
    }
    if (!p->forDevice && SameUuid(iid, kIOUSBInterfaceInterfaceID300)) {
        auto* i = new InterfaceObject;
        i->table = &g_interfaceTable;
        i->service = p->service;
        *ppv = i->Handle();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Deletes as PlugInObject, for the same reason as DeviceRelease.
ULONG PlugInRelease(void* self)
{
    auto* p = static_cast<PlugInObject*>(ComObject<IOCFPlugInInterface>::From(self));
    const ULONG left = --p->refs;
    if (left == 0)
        delete p;
    return left;
}

IOCFPlugInInterface g_plugInTable = {
    nullptr, PlugInQuery, AddRef<IOCFPlugInInterface>, PlugInRelease, 1, 0,
};

} // namespace

extern "C" kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                           CFUUIDRef interfaceType,
                                                           IOCFPlugInInterface*** theInterface,
                                                           SInt32* theScore)
{
    if (!theInterface || !pluginType || !interfaceType)
        return kIOReturnBadArgument;
    *theInterface = nullptr;
    auto s = iokit::Lookup<iokit::Service>(service);
    if (!s)
        return kIOReturnBadArgument;
    if (!CFEqual(interfaceType, kIOCFPlugInInterfaceID))
        return kIOReturnUnsupported;
    const bool forDevice = CFEqual(pluginType, kIOUSBDeviceUserClientTypeID);
    // The plug-in type must suit the service, where a negative interface number marks a whole
    // device. The device type on interface 1 gives true != false and is refused. An unknown type
    // on interface 1 passes that test as false != false, and the second condition refuses it.
    if (forDevice != (s->interfaceNumber < 0) ||
        (!forDevice && !CFEqual(pluginType, kIOUSBInterfaceUserClientTypeID)))
        return kIOReturnUnsupported;
    auto* p = new PlugInObject;
    p->table = &g_plugInTable;
    p->service = s;
    p->forDevice = forDevice;
    *theInterface = p->Handle();
    if (theScore)
        *theScore = 0;
    return kIOReturnSuccess;
}

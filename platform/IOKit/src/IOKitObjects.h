// IOKit objects behind the io_object_t handles.
#pragma once

#include <IOKit/IOKitLib.h>
#include <IOKit/usb/UsbBus.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace iokit {

struct Object
{
    virtual ~Object() = default;
};

// A USB device, or one interface of it (interfaceNumber >= 0). The name is kept from arrival, so
// a service still has it after its device left.
struct Service : Object
{
    IUsbDeviceP device;
    std::string name;
    uint64_t entryId = 0;
    int interfaceNumber = -1;
    SUsbInterface interface;
};

struct Iterator : Object
{
    std::mutex mutex;
    std::deque<std::shared_ptr<Service>> items;

    void Push(std::shared_ptr<Service> s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(s));
    }
    bool Empty()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }
};

std::shared_ptr<Service> MakeDeviceService(const IUsbDeviceP& device);

// A new handle with one reference.
io_object_t RegisterObject(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupObject(io_object_t handle);

template <class T> std::shared_ptr<T> Lookup(io_object_t handle)
{
    return std::dynamic_pointer_cast<T>(LookupObject(handle));
}

// Number of live handles, for leak checks in tests.
size_t LiveObjectCount();

} // namespace iokit

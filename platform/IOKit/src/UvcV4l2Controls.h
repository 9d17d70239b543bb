// Class requests to a camera held by the kernel's UVC driver. The driver's raw control query
// reaches extension units only; the camera terminal and the processing unit are reached through
// the V4L2 controls the driver makes of their selectors.
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/usb/UsbBus.h>

#include <linux/uvcvideo.h>

#include <cstdint>
#include <memory>
#include <string>

namespace iokit::linux_usb {

// The ioctl calls of one open video node.
class IVideoNode
{
public:
    virtual ~IVideoNode() = default;
    // 0, or the errno value the call failed with.
    virtual int Ioctl(unsigned long request, void* arg) = 0;
};

// Opens a video node for reading and writing; null with `error` set when it cannot.
std::unique_ptr<IVideoNode> OpenVideoNode(const std::string& path, int& error);

// Carries out a class request, given as the driver's raw query, on the V4L2 controls of the
// selector. The value travels in the query's `size` bytes, so a caller that holds a control in
// more bytes than the class does (or fewer) reads and writes the same number. A selector, control
// or value that the driver refuses answers as a device refusing the request would:
// kIOUSBPipeStalled.
IOReturn V4l2ControlQuery(IVideoNode& node, EUvcUnit unit, const uvc_xu_control_query& query);

// The driver's raw control query (extension units).
IOReturn RawControlQuery(IVideoNode& node, uvc_xu_control_query& query);

} // namespace iokit::linux_usb

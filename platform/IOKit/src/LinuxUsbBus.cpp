/*
 * Implements the USB bus on Linux. LinuxUsbBus lists devices through udev at the first Subscribe,
 * then a thread waits for hot-plug events and passes them to the listeners, with devices and
 * listeners guarded by the bus mutex. LinuxUsbDevice reads descriptors through libusb, falling
 * back to sysfs, and sends a control request either to the uvcvideo driver's video node or through
 * libusb, depending on who holds the interface. Its own mutex guards the lazily opened handle, the
 * node opener and the table of unit kinds; it is not recursive, so methods that lock it are called
 * without it.
 */
#include "LinuxUsbBus.h"

#include <libudev.h>
#include <libusb.h>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace iokit::linux_usb {

namespace {

// Bounds how long a silent device can block a transfer, and with it the other callers waiting for
// that device's mutex. libusb would take 0 as no limit.
constexpr unsigned c_transferTimeoutMs = 1000;
// Atomic because devices may be constructed on different threads. A device that is unplugged and
// plugged in again becomes a new object with a new id.
std::atomic<uint64_t> g_nextEntryId{0x200000001ull};

// One libusb context for the process, made when first needed.
libusb_context* Context()
{
    // The static initialiser runs once, even with concurrent callers. A failed libusb_init is
    // remembered as null, and Handle then reports kIOReturnNoResources on each attempt.
    static libusb_context* s_context = [] {
        libusb_context* ctx = nullptr;
        return libusb_init(&ctx) == 0 ? ctx : nullptr;
    }();
    return s_context;
}

// Returns the first line without its newline. A missing or unreadable file gives an empty string,
// which ParseInt turns into its fallback.
std::string ReadAttribute(const std::string& path)
{
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
}

// Text after the number is ignored, so "12 x" gives 12; empty text, text without leading digits
// and values outside int give the fallback.
int ParseInt(const std::string& text, int base, int fallback)
{
    if (text.empty())
        return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for a failure here.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || v < INT_MIN || v > INT_MAX)
        return fallback;
    return static_cast<int>(v);
}

// Replaces a missing attribute by "", because building a std::string from null is undefined.
const char* Attr(udev_device* device, const char* name)
{
    const char* v = udev_device_get_sysattr_value(device, name);
    return v ? v : "";
}

} // namespace

bool ToUvcQuery(const IOUSBDevRequest& request, uvc_xu_control_query& query)
{
    // Class request (type bits 01) to an interface (recipient 00001), in either direction.
    if ((request.bmRequestType & 0x7F) != 0x21)
        return false;
    const bool deviceToHost = (request.bmRequestType & 0x80) != 0;
    // UVC request codes carry the direction in their top bit as well: GET_CUR is 0x81, SET_CUR is
    // 0x01. So 0xA1 goes with 0x81 and 0x21 with 0x01; a mixed pair is refused.
    const bool isGet = (request.bRequest & 0x80) != 0;
    if (deviceToHost != isGet)
        return false;
    if (request.wLength > 0 && !request.pData)
        return false;
    query = {};
    // The high byte of wIndex is the unit and that of wValue the selector: wIndex 0x0300 with
    // wValue 0x0200 means unit 3, selector 2. The low byte of wIndex, the interface number, has no
    // place in the query.
    query.unit = static_cast<__u8>(request.wIndex >> 8);
    query.selector = static_cast<__u8>(request.wValue >> 8);
    query.query = request.bRequest;
    query.size = request.wLength;
    // Points at the caller's buffer, which must therefore outlive the query; a GET writes its
    // answer straight into it.
    query.data = static_cast<__u8*>(request.pData);
    return true;
}

std::string InterfaceDir(const std::string& devicePath, const std::string& sysName, int configuration,
                         int interfaceNumber)
{
    return devicePath + "/" + sysName + ":" + std::to_string(configuration) + "." +
           std::to_string(interfaceNumber);
}

// Takes the last component of the "driver" link, so a target ending in "/drivers/uvcvideo" gives
// "uvcvideo". An unbound interface has no such link, and readlink fails.
std::string BoundDriver(const std::string& interfaceDir)
{
    char target[PATH_MAX];
    const std::string link = interfaceDir + "/driver";
    // readlink does not terminate its result, so one byte is held back for the terminator.
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// Compares the numbers, not the names: of video10 and video2 it picks video2, although "video10"
// sorts first as text.
std::string FindVideoNode(const std::string& interfaceDir)
{
    const std::string dir = interfaceDir + "/video4linux";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return {};
    int best = -1;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "video", 5) != 0)
            continue;
        // A name without a number after "video" becomes -1 and is skipped.
        const int n = ParseInt(e->d_name + 5, 10, -1);
        if (n >= 0 && (best < 0 || n < best))
            best = n;
    }
    closedir(d);
    return best < 0 ? std::string() : "/dev/video" + std::to_string(best);
}

// Unlisted errors become kIOReturnError, so no raw errno reaches a caller.
IOReturn FromErrno(int error)
{
    switch (error) {
    case 0:
        return kIOReturnSuccess;
    case ENODEV:
    case ENXIO:
        return kIOReturnNoDevice;
    case EACCES:
    case EPERM:
        return kIOReturnNotPermitted;
    case EBUSY:
        return kIOReturnExclusiveAccess;
    case ENOENT:
        return kIOReturnNotFound;
    case EINVAL:
    case EFAULT:
        return kIOReturnBadArgument;
    case ENOMEM:
        return kIOReturnNoMemory;
    case EPIPE:
        return kIOUSBPipeStalled;
    case ETIMEDOUT:
        return kIOReturnTimeout;
    default:
        return kIOReturnError;
    }
}

// Expects a status code. Calls that return a byte or item count on success must pass on negative
// results alone, since a positive count would land in the default case.
IOReturn FromLibusb(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return kIOReturnSuccess;
    case LIBUSB_ERROR_NO_DEVICE:
        return kIOReturnNoDevice;
    case LIBUSB_ERROR_ACCESS:
        return kIOReturnNotPermitted;
    case LIBUSB_ERROR_BUSY:
        return kIOReturnExclusiveAccess;
    case LIBUSB_ERROR_NOT_FOUND:
        return kIOReturnNotFound;
    case LIBUSB_ERROR_INVALID_PARAM:
        return kIOReturnBadArgument;
    case LIBUSB_ERROR_NO_MEM:
        return kIOReturnNoMemory;
    case LIBUSB_ERROR_PIPE:
        return kIOUSBPipeStalled;
    case LIBUSB_ERROR_TIMEOUT:
        return kIOReturnTimeout;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return kIOReturnUnsupported;
    default:
        return kIOReturnError;
    }
}

// Walks from one configuration to the next by its total length. With an 18-byte device descriptor
// and a first configuration of 200 bytes, index 1 starts at 218. On failure the output is left as
// it was.
bool ConfigFromSysfsDescriptors(const std::vector<uint8_t>& file, uint8_t index, std::vector<uint8_t>& out)
{
    // The device descriptor comes first, then each configuration in full.
    if (file.size() < 18 || file[0] < 18)
        return false;
    size_t pos = file[0];
    for (uint8_t i = 0;; ++i) {
        // The whole 9-byte header must be present and of type 2 (configuration) before its length
        // is trusted for the next step.
        if (pos + 9 > file.size() || file[pos + 1] != 2)
            return false;
        const size_t total = file[pos + 2] | (file[pos + 3] << 8);
        // A total of at least 9 also guarantees that the walk advances and so ends.
        if (total < 9 || pos + total > file.size())
            return false;
        if (i == index) {
            out.assign(file.begin() + pos, file.begin() + pos + total);
            return true;
        }
        pos += total;
    }
}

LinuxUsbDevice::LinuxUsbDevice(std::string sysPath, std::string sysName, int busNumber, int address,
                               std::string name, uint16_t vendor, uint16_t product)
    : m_sysPath(std::move(sysPath)), m_sysName(std::move(sysName)), m_busNumber(busNumber),
      m_address(address), m_name(std::move(name)), m_vendor(vendor), m_product(product),
      m_entryId(g_nextEntryId++)
{
}

LinuxUsbDevice::~LinuxUsbDevice()
{
    // The handle exists only if some call needed it; a device that was merely listed was never
    // opened.
    if (m_handle)
        libusb_close(m_handle);
}

// Returns the configuration's value, not its index, and 0 when the attribute is missing or empty.
// It is read afresh each time, so a change made by another program is noticed.
int LinuxUsbDevice::ActiveConfiguration() const
{
    return ParseInt(ReadAttribute(m_sysPath + "/bConfigurationValue"), 10, 0);
}

// Opens the device on first use and keeps the handle until destruction. A failed open is not
// remembered, so a later call can succeed once access has been granted.
IOReturn LinuxUsbDevice::Handle(libusb_device_handle*& handle)
{
    // Called with m_mutex held.
    if (m_handle) {
        handle = m_handle;
        return kIOReturnSuccess;
    }
    libusb_context* ctx = Context();
    if (!ctx)
        return kIOReturnNoResources;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0)
        return FromLibusb(static_cast<int>(count));
    // Stands when no listed device has this bus number and address.
    IOReturn result = kIOReturnNoDevice;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == m_busNumber &&
            libusb_get_device_address(list[i]) == m_address) {
            result = FromLibusb(libusb_open(list[i], &m_handle));
            break;
        }
    }
    // The 1 also drops the list's references to the devices. The opened one survives, because
    // libusb_open takes its own reference.
    libusb_free_device_list(list, 1);
    if (result == kIOReturnSuccess)
        handle = m_handle;
    else
        m_handle = nullptr;
    return result;
}

IOReturn LinuxUsbDevice::GetNumberOfConfigurations(uint8_t& count)
{
    if (m_gone)
        return kIOReturnNoDevice;
    // A missing attribute gives -1 and is reported as an absent device; count is then left unset.
    const int n = ParseInt(ReadAttribute(m_sysPath + "/bNumConfigurations"), 10, -1);
    if (n < 0 || n > 255)
        return kIOReturnNoDevice;
    count = static_cast<uint8_t>(n);
    return kIOReturnSuccess;
}

IOReturn LinuxUsbDevice::GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& bytes)
{
    if (m_gone)
        return kIOReturnNoDevice;
    {
        // Limited to the libusb attempt; the sysfs fallback below uses only constant members and
        // needs no lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        libusb_device_handle* h = nullptr;
        if (Handle(h) == kIOReturnSuccess) {
            uint8_t head[9] = {};
            // The first read fetches just the 9-byte header to learn the total length, the second
            // asks for exactly that many bytes. A failure or short answer in either falls through
            // to sysfs.
            const int n = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, index, head, sizeof(head));
            if (n == static_cast<int>(sizeof(head))) {
                const uint16_t total = head[2] | (head[3] << 8);
                if (total >= sizeof(head)) {
                    std::vector<uint8_t> full(total);
                    const int m = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, index, full.data(), total);
                    if (m == total) {
                        bytes = std::move(full);
                        return kIOReturnSuccess;
                    }
                }
            }
        }
    }
    // Without access to the device node, the kernel's copy of the descriptors still serves.
    std::ifstream in(m_sysPath + "/descriptors", std::ios::binary);
    if (!in)
        return kIOReturnNoDevice;
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ConfigFromSysfsDescriptors(file, index, bytes) ? kIOReturnSuccess : kIOReturnNotFound;
}

IOReturn LinuxUsbDevice::SetConfiguration(uint8_t value)
{
    if (m_gone)
        return kIOReturnNoDevice;
    // Setting the active configuration again would reset the device under the video driver.
    if (ActiveConfiguration() == value)
        return kIOReturnSuccess;
    // The handle is shared, so it is opened and used under the mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    libusb_device_handle* h = nullptr;
    const IOReturn r = Handle(h);
    if (r != kIOReturnSuccess)
        return r;
    return FromLibusb(libusb_set_configuration(h, value));
}

// Takes the driver's path when uvcvideo is bound to the interface and the request is a class
// request it can express. Everything else, such as a standard request to that same interface, goes
// through libusb.
IOReturn LinuxUsbDevice::ControlRequest(uint8_t interfaceNumber, IOUSBDevRequest& request)
{
    if (m_gone)
        return kIOReturnNoDevice;
    // Cleared first, so that a failed request reports no bytes.
    request.wLenDone = 0;
    const int configuration = ActiveConfiguration();
    const std::string itfDir = InterfaceDir(m_sysPath, m_sysName, configuration, interfaceNumber);
    uvc_xu_control_query query;
    if (BoundDriver(itfDir) == "uvcvideo" && ToUvcQuery(request, query)) {
        // The driver owns the interface: its raw query for extension units, its V4L2 controls
        // for the camera terminal and the processing unit.
        const IOReturn r = DriverRequest(itfDir, UnitKind(configuration, interfaceNumber, query.unit), query);
        // The driver's path returns a status without a count, so success is reported as the full
        // requested length.
        if (r == kIOReturnSuccess)
            request.wLenDone = request.wLength;
        return r;
    }
    // Locked only now, because UnitKind and DriverRequest above take the same mutex themselves and
    // would deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    libusb_device_handle* h = nullptr;
    const IOReturn r = Handle(h);
    if (r != kIOReturnSuccess)
        return r;
    const int n = libusb_control_transfer(h, request.bmRequestType, request.bRequest, request.wValue,
                                          request.wIndex, static_cast<unsigned char*>(request.pData),
                                          request.wLength, c_transferTimeoutMs);
    if (n < 0)
        return FromLibusb(n);
    // A device may answer with less than wLength, so the actual count is reported.
    request.wLenDone = static_cast<uint32_t>(n);
    return kIOReturnSuccess;
}

// Applies from the next driver request on; one already running uses the copy it took.
void LinuxUsbDevice::SetVideoNodeOpener(VideoNodeOpener opener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openNode = std::move(opener);
}

// Looks the unit up in a table built from the descriptors once per configuration and interface.
// Unit ids are unique only within one video control interface, hence the key.
EUvcUnit LinuxUsbDevice::UnitKind(int configuration, uint8_t interfaceNumber, uint8_t unit)
{
    const std::pair<int, uint8_t> key(configuration, interfaceNumber);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_units.find(key);
        if (it != m_units.end()) {
            const auto u = it->second.find(unit);
            // A known interface without this unit answers Other at once, with no new read.
            return u == it->second.end() ? EUvcUnit::Other : u->second;
        }
    }
    // Read outside the lock: the descriptor reads take it themselves.
    uint8_t count = 0;
    std::map<uint8_t, EUvcUnit> units;
    bool read = false;
    if (GetNumberOfConfigurations(count) == kIOReturnSuccess) {
        for (uint8_t i = 0; i < count && !read; ++i) {
            std::vector<uint8_t> config;
            // Descriptors are fetched by index, but the active configuration is known by value
            // (byte 5). The two differ, index 0 often having value 1, so each descriptor is
            // checked.
            if (GetConfigurationDescriptor(i, config) == kIOReturnSuccess && config.size() >= 9 &&
                config[5] == configuration) {
                units = ParseVideoControlUnits(config.data(), config.size(), interfaceNumber);
                read = true;
            }
        }
    }
    const auto u = units.find(unit);
    // Worked out before the table is moved into the cache below.
    const EUvcUnit kind = u == units.end() ? EUvcUnit::Other : u->second;
    // A failed read is not cached, or a passing error would make every unit Other for good. If
    // another thread stored the same key meanwhile, emplace keeps that entry.
    if (read) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_units.emplace(key, std::move(units));
    }
    return kind;
}

IOReturn LinuxUsbDevice::DriverRequest(const std::string& interfaceDir, EUvcUnit unit,
                                       uvc_xu_control_query& query)
{
    const std::string path = FindVideoNode(interfaceDir);
    if (path.empty())
        return kIOReturnNotFound;
    VideoNodeOpener open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied so that opening and querying the node run without the mutex.
        open = m_openNode;
    }
    // Opened for each request: a node held open would keep the camera from suspending.
    int error = 0;
    const std::unique_ptr<IVideoNode> node = open(path, error);
    if (!node)
        return FromErrno(error);
    if (unit == EUvcUnit::CameraTerminal || unit == EUvcUnit::ProcessingUnit)
        return V4l2ControlQuery(*node, unit, query);
    // Extension units come here, and so do units of kind Other.
    return RawControlQuery(*node, query);
}

LinuxUsbBus::LinuxUsbBus() = default;

// The thread uses the monitor and the stop descriptor, so it is woken and joined before either is
// released.
LinuxUsbBus::~LinuxUsbBus()
{
    if (m_thread.joinable()) {
        // An eventfd accepts writes of 8 bytes, hence the 64-bit type.
        const uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof(one));
        m_thread.join();
    }
    if (m_stopFd >= 0)
        close(m_stopFd);
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

// Returns null when a path or number is missing or out of range, and the callers then skip the
// device.
std::shared_ptr<LinuxUsbDevice> LinuxUsbBus::MakeDevice(udev_device* device)
{
    const char* path = udev_device_get_syspath(device);
    const char* sysName = udev_device_get_sysname(device);
    if (!path || !sysName)
        return nullptr;
    // Vendor and product ids are hexadecimal in sysfs, bus and device numbers decimal: "0010"
    // means 16 as an id.
    const int vendor = ParseInt(Attr(device, "idVendor"), 16, -1);
    const int product = ParseInt(Attr(device, "idProduct"), 16, -1);
    const int bus = ParseInt(Attr(device, "busnum"), 10, -1);
    const int address = ParseInt(Attr(device, "devnum"), 10, -1);
    if (vendor < 0 || vendor > 0xFFFF || product < 0 || product > 0xFFFF || bus < 0 || address < 0)
        return nullptr;
    return std::make_shared<LinuxUsbDevice>(path, sysName, bus, address, Attr(device, "product"),
                                            static_cast<uint16_t>(vendor), static_cast<uint16_t>(product));
}

// Called with m_mutex held. Events that arrive meanwhile wait in Handle until the list is
// complete.
void LinuxUsbBus::StartLocked()
{
    // Set before anything can fail, so a failed start is not repeated and later subscribers just
    // get the devices found so far.
    m_started = true;
    m_udev = udev_new();
    if (!m_udev)
        return;
    // Listen before listing, so that nothing plugged in between is missed.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (m_monitor && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0 ||
                      udev_monitor_enable_receiving(m_monitor) < 0)) {
        // Without a monitor the present devices are still listed, but arrivals and departures go
        // unnoticed.
        udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
    }

    if (udev_enumerate* e = udev_enumerate_new(m_udev)) {
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            udev_device* d = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
            if (!d)
                continue;
            // Keyed by sysfs path, so a device that is listed here and also announced by the
            // monitor is recognised in Handle as a duplicate.
            if (auto dev = MakeDevice(d))
                m_devices.emplace(dev->SysPath(), dev);
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
    }

    if (m_monitor) {
        m_stopFd = eventfd(0, EFD_CLOEXEC);
        // Without a stop descriptor the thread could not be woken for shutdown, so it is not
        // started.
        if (m_stopFd >= 0)
            m_thread = std::thread(&LinuxUsbBus::Run, this);
    }
}

std::vector<IUsbDeviceP> LinuxUsbBus::Subscribe(IListener* listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started)
        StartLocked();
    // Registering and copying the list under one lock means that a device is either in the result
    // or announced later, not both and not neither.
    m_listeners.push_back(listener);
    std::vector<IUsbDeviceP> present;
    for (const auto& [path, dev] : m_devices)
        present.push_back(dev);
    return present;
}

// Once this returns the listener is no longer called, since callbacks run under the same mutex.
// For that reason a listener must not call it from inside a callback: the mutex is not recursive.
void LinuxUsbBus::Unsubscribe(IListener* listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void LinuxUsbBus::Run()
{
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the monitor, so shutdown does not wait for queued events.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            if (udev_device* d = udev_monitor_receive_device(m_monitor)) {
                Handle(d);
                udev_device_unref(d);
            }
        }
    }
}

// Acts on "add" and "remove"; other udev actions, such as "change" or "bind", are ignored.
void LinuxUsbBus::Handle(udev_device* device)
{
    const char* action = udev_device_get_action(device);
    const char* path = udev_device_get_syspath(device);
    if (!action || !path)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::strcmp(action, "add") == 0) {
        auto dev = MakeDevice(device);
        if (!dev || m_devices.count(dev->SysPath()))
            return;
        m_devices.emplace(dev->SysPath(), dev);
        for (IListener* l : m_listeners)
            l->OnUsbDeviceArrived(dev);
    } else if (std::strcmp(action, "remove") == 0) {
        // Found by path alone, because the sysfs attributes MakeDevice needs may already be gone
        // on removal.
        const auto it = m_devices.find(path);
        if (it == m_devices.end())
            return;
        // Keeps the device alive past the erase, for the listeners.
        auto dev = it->second;
        m_devices.erase(it);
        // Marked before the listeners run, so a request made from a callback already fails with
        // kIOReturnNoDevice.
        dev->MarkGone();
        for (IListener* l : m_listeners)
            l->OnUsbDeviceLeft(dev);
    }
}

} // namespace iokit::linux_usb

#include "UvcV4l2Controls.h"

#include "LinuxUsbBus.h"

#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace iokit::linux_usb {

namespace {

// How the driver turns a selector's value into a V4L2 control value.
enum class EV4l2Kind : uint8_t
{
    Value,        // the control's value (a number, a flag, a menu index) is the class's value
    ExposureMode, // the menu index stands for one bit of the class's mode bitmap
};

// One V4L2 control holding the bytes of a selector's value from `offset` on, up to the next
// field or the end of the value.
struct SV4l2Field
{
    uint32_t id;
    uint8_t offset;
    bool isSigned;
};

struct SUvcV4l2Control
{
    EUvcUnit unit;
    uint8_t selector;
    uint8_t length; // bytes of the value as the video class defines it (GET_LEN)
    EV4l2Kind kind;
    uint8_t fieldCount;
    SV4l2Field fields[2];
};

using K = EV4l2Kind;
constexpr EUvcUnit CT = EUvcUnit::CameraTerminal;
constexpr EUvcUnit PU = EUvcUnit::ProcessingUnit;

constexpr SUvcV4l2Control One(EUvcUnit unit, uint8_t selector, uint8_t length, uint32_t id,
                              bool isSigned = false, K kind = K::Value)
{
    return {unit, selector, length, kind, 1, {{id, 0, isSigned}, {}}};
}

// Two numbers of `length` / 2 bytes each.
constexpr SUvcV4l2Control Two(EUvcUnit unit, uint8_t selector, uint8_t length, uint32_t first,
                              uint32_t second, bool isSigned)
{
    const SV4l2Field a{first, 0, isSigned}, b{second, uint8_t(length / 2), isSigned};
    return {unit, selector, length, K::Value, 2, {a, b}};
}

// The selectors the kernel's driver maps onto V4L2 controls field by field. Relative controls
// (focus, zoom, pan-tilt speeds) are left out: the driver rewrites their values on the way.
const SUvcV4l2Control c_controls[] = {
    One(CT, UVC_CT_AE_MODE_CONTROL, 1, V4L2_CID_EXPOSURE_AUTO, false, K::ExposureMode),
    One(CT, UVC_CT_AE_PRIORITY_CONTROL, 1, V4L2_CID_EXPOSURE_AUTO_PRIORITY),
    One(CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 4, V4L2_CID_EXPOSURE_ABSOLUTE),
    One(CT, UVC_CT_FOCUS_ABSOLUTE_CONTROL, 2, V4L2_CID_FOCUS_ABSOLUTE),
    One(CT, UVC_CT_FOCUS_AUTO_CONTROL, 1, V4L2_CID_FOCUS_AUTO),
    One(CT, UVC_CT_IRIS_ABSOLUTE_CONTROL, 2, V4L2_CID_IRIS_ABSOLUTE),
    One(CT, UVC_CT_IRIS_RELATIVE_CONTROL, 1, V4L2_CID_IRIS_RELATIVE, true),
    One(CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 2, V4L2_CID_ZOOM_ABSOLUTE),
    Two(CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, 8, V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE, true),
    One(CT, UVC_CT_PRIVACY_CONTROL, 1, V4L2_CID_PRIVACY),

    One(PU, UVC_PU_BACKLIGHT_COMPENSATION_CONTROL, 2, V4L2_CID_BACKLIGHT_COMPENSATION),
    One(PU, UVC_PU_BRIGHTNESS_CONTROL, 2, V4L2_CID_BRIGHTNESS, true),
    One(PU, UVC_PU_CONTRAST_CONTROL, 2, V4L2_CID_CONTRAST),
    One(PU, UVC_PU_GAIN_CONTROL, 2, V4L2_CID_GAIN),
    One(PU, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 1, V4L2_CID_POWER_LINE_FREQUENCY),
    One(PU, UVC_PU_HUE_CONTROL, 2, V4L2_CID_HUE, true),
    One(PU, UVC_PU_SATURATION_CONTROL, 2, V4L2_CID_SATURATION),
    One(PU, UVC_PU_SHARPNESS_CONTROL, 2, V4L2_CID_SHARPNESS),
    One(PU, UVC_PU_GAMMA_CONTROL, 2, V4L2_CID_GAMMA),
    One(PU, UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL, 2, V4L2_CID_WHITE_BALANCE_TEMPERATURE),
    One(PU, UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL, 1, V4L2_CID_AUTO_WHITE_BALANCE),
    Two(PU, UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL, 4, V4L2_CID_BLUE_BALANCE, V4L2_CID_RED_BALANCE, false),
    One(PU, UVC_PU_WHITE_BALANCE_COMPONENT_AUTO_CONTROL, 1, V4L2_CID_AUTO_WHITE_BALANCE),
    One(PU, UVC_PU_HUE_AUTO_CONTROL, 1, V4L2_CID_HUE_AUTO),
};

// The class's exposure modes, by the index of the driver's menu entry.
constexpr uint8_t c_exposureModes[] = {
    /* V4L2_EXPOSURE_AUTO */ 2,
    /* V4L2_EXPOSURE_MANUAL */ 1,
    /* V4L2_EXPOSURE_SHUTTER_PRIORITY */ 4,
    /* V4L2_EXPOSURE_APERTURE_PRIORITY */ 8,
};
static_assert(V4L2_EXPOSURE_APERTURE_PRIORITY + 1 == sizeof(c_exposureModes), "one mode per menu entry");

// The V4L2 controls of a selector of the camera terminal or the processing unit; null when the
// driver makes none of it.
const SUvcV4l2Control* FindV4l2Control(EUvcUnit unit, uint8_t selector)
{
    for (const SUvcV4l2Control& c : c_controls)
        if (c.unit == unit && c.selector == selector)
            return &c;
    return nullptr;
}

// Errors with which the driver refuses a control or a value, as a device would by stalling.
IOReturn FromControlErrno(int error)
{
    switch (error) {
    case EINVAL:
    case ERANGE:
    case EACCES:
    case EILSEQ:
    case ENOENT:
        return kIOUSBPipeStalled;
    default:
        return FromErrno(error);
    }
}

bool ToClassValue(K kind, int32_t v4l2, int64_t& value)
{
    if (kind != K::ExposureMode) {
        value = v4l2;
        return true;
    }
    if (v4l2 < 0 || v4l2 >= static_cast<int32_t>(sizeof(c_exposureModes)))
        return false;
    value = c_exposureModes[v4l2];
    return true;
}

bool ToV4l2Value(K kind, int64_t value, int32_t& v4l2)
{
    if (kind != K::ExposureMode) {
        v4l2 = static_cast<int32_t>(value);
        return true;
    }
    const uint8_t* end = std::end(c_exposureModes);
    const uint8_t* it = std::find(std::begin(c_exposureModes), end, value);
    if (it == end)
        return false;
    v4l2 = static_cast<int32_t>(it - std::begin(c_exposureModes));
    return true;
}

// Bytes that field i takes in a buffer of `size` bytes: up to the next field, or to the end of
// the buffer for the last one; 0 when the buffer ends before it.
size_t FieldWidth(const SUvcV4l2Control& c, size_t i, size_t size)
{
    const size_t end = i + 1 < c.fieldCount ? std::min<size_t>(c.fields[i + 1].offset, size) : size;
    return end > c.fields[i].offset ? end - c.fields[i].offset : 0;
}

// Little-endian, extended by the value's sign over any bytes past eight.
void PutValue(uint8_t* out, size_t width, int64_t value)
{
    for (size_t i = 0; i < width; ++i)
        out[i] =
            i < 8 ? static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)) : (value < 0 ? 0xFF : 0);
}

int64_t GetValue(const uint8_t* in, size_t width, bool isSigned)
{
    width = std::min<size_t>(width, 4);
    uint32_t u = 0;
    for (size_t i = 0; i < width; ++i)
        u |= uint32_t(in[i]) << (8 * i);
    if (!isSigned)
        return u;
    const unsigned bits = unsigned(width) * 8;
    if (bits < 32 && (u >> (bits - 1)) & 1)
        u |= ~uint32_t(0) << bits;
    return static_cast<int32_t>(u);
}

// Field values as the class holds them, written over the query's buffer.
void PutFields(const SUvcV4l2Control& c, const int64_t* values, const uvc_xu_control_query& q)
{
    std::memset(q.data, 0, q.size);
    for (size_t i = 0; i < c.fieldCount; ++i) {
        const int64_t v = c.fields[i].isSigned ? values[i] : values[i] & 0xFFFFFFFF;
        PutValue(q.data + c.fields[i].offset, FieldWidth(c, i, q.size), v);
    }
}

IOReturn Query(IVideoNode& node, uint32_t id, v4l2_queryctrl& info)
{
    info = {};
    info.id = id;
    const int error = node.Ioctl(VIDIOC_QUERYCTRL, &info);
    if (error)
        return FromControlErrno(error);
    return info.flags & V4L2_CTRL_FLAG_DISABLED ? kIOUSBPipeStalled : kIOReturnSuccess;
}

// The modes the camera offers: the driver lists only those among its menu entries.
IOReturn ExposureModes(IVideoNode& node, uint32_t id, int64_t& bitmap)
{
    bitmap = 0;
    v4l2_queryctrl info;
    if (const IOReturn r = Query(node, id, info))
        return r;
    for (uint32_t index = 0; index < sizeof(c_exposureModes); ++index) {
        v4l2_querymenu entry{};
        entry.id = id;
        entry.index = index;
        const int error = node.Ioctl(VIDIOC_QUERYMENU, &entry);
        if (error == 0)
            bitmap |= c_exposureModes[index];
        else if (error != EINVAL)
            return FromErrno(error);
    }
    return kIOReturnSuccess;
}

IOReturn GetCurrent(IVideoNode& node, const SUvcV4l2Control& c, int64_t* values)
{
    v4l2_ext_control fields[2] = {};
    for (size_t i = 0; i < c.fieldCount; ++i)
        fields[i].id = c.fields[i].id;
    v4l2_ext_controls request{};
    request.which = V4L2_CTRL_WHICH_CUR_VAL;
    request.count = c.fieldCount;
    request.controls = fields;
    if (const int error = node.Ioctl(VIDIOC_G_EXT_CTRLS, &request))
        return FromControlErrno(error);
    for (size_t i = 0; i < c.fieldCount; ++i)
        if (!ToClassValue(c.kind, fields[i].value, values[i]))
            return kIOReturnError;
    return kIOReturnSuccess;
}

// All fields the buffer reaches are set in one call, so that the driver sends them to the
// camera together (pan with tilt).
IOReturn SetCurrent(IVideoNode& node, const SUvcV4l2Control& c, const uvc_xu_control_query& q)
{
    v4l2_ext_control fields[2] = {};
    uint32_t count = 0;
    for (size_t i = 0; i < c.fieldCount; ++i) {
        const size_t width = FieldWidth(c, i, q.size);
        if (width == 0)
            continue;
        const int64_t value = GetValue(q.data + c.fields[i].offset, width, c.fields[i].isSigned);
        int32_t v4l2 = 0;
        if (!ToV4l2Value(c.kind, value, v4l2))
            return kIOUSBPipeStalled;
        fields[count].id = c.fields[i].id;
        fields[count].value = v4l2;
        ++count;
    }
    if (count == 0)
        return kIOUSBPipeStalled;
    v4l2_ext_controls request{};
    request.which = V4L2_CTRL_WHICH_CUR_VAL;
    request.count = count;
    request.controls = fields;
    return FromControlErrno(node.Ioctl(VIDIOC_S_EXT_CTRLS, &request));
}

// The capability byte: get and set supported, disabled by an automatic mode, updated by the
// camera itself.
IOReturn Info(IVideoNode& node, const SUvcV4l2Control& c, int64_t& info)
{
    uint32_t flags = 0;
    bool readable = true, writable = true;
    for (size_t i = 0; i < c.fieldCount; ++i) {
        v4l2_queryctrl q;
        if (const IOReturn r = Query(node, c.fields[i].id, q))
            return r;
        flags |= q.flags;
        readable = readable && !(q.flags & V4L2_CTRL_FLAG_WRITE_ONLY);
        writable = writable && !(q.flags & V4L2_CTRL_FLAG_READ_ONLY);
    }
    info = (readable ? 0x01 : 0) | (writable ? 0x02 : 0) | (flags & V4L2_CTRL_FLAG_INACTIVE ? 0x04 : 0) |
           (flags & V4L2_CTRL_FLAG_VOLATILE ? 0x08 : 0);
    return kIOReturnSuccess;
}

// Minimum, maximum, step or default of every field.
IOReturn GetRange(IVideoNode& node, const SUvcV4l2Control& c, uint8_t request, int64_t* values)
{
    for (size_t i = 0; i < c.fieldCount; ++i) {
        v4l2_queryctrl q;
        if (const IOReturn r = Query(node, c.fields[i].id, q))
            return r;
        int32_t v = 0;
        switch (request) {
        case UVC_GET_MIN:
            v = q.minimum;
            break;
        case UVC_GET_MAX:
            v = q.maximum;
            break;
        case UVC_GET_RES:
            v = q.step;
            break;
        default:
            v = q.default_value;
            break;
        }
        if (!ToClassValue(c.kind, v, values[i]))
            return kIOReturnError;
    }
    return kIOReturnSuccess;
}

class FdVideoNode : public IVideoNode
{
public:
    explicit FdVideoNode(int fd) : m_fd(fd) {}
    ~FdVideoNode() override { close(m_fd); }
    int Ioctl(unsigned long request, void* arg) override
    {
        int rc;
        do
            rc = ioctl(m_fd, request, arg);
        while (rc < 0 && errno == EINTR);
        return rc < 0 ? errno : 0;
    }

private:
    const int m_fd;
};

} // namespace

std::unique_ptr<IVideoNode> OpenVideoNode(const std::string& path, int& error)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<FdVideoNode>(fd);
}

IOReturn V4l2ControlQuery(IVideoNode& node, EUvcUnit unit, const uvc_xu_control_query& q)
{
    const SUvcV4l2Control* c = FindV4l2Control(unit, q.selector);
    if (!c || (q.size > 0 && !q.data))
        return kIOUSBPipeStalled;
    int64_t values[2] = {};
    IOReturn r = kIOReturnSuccess;
    switch (q.query) {
    case UVC_SET_CUR:
        return SetCurrent(node, *c, q);
    case UVC_GET_CUR:
        r = GetCurrent(node, *c, values);
        break;
    case UVC_GET_MIN:
    case UVC_GET_MAX:
        // A mode bitmap has no range in the class.
        r = c->kind == K::ExposureMode ? kIOUSBPipeStalled : GetRange(node, *c, q.query, values);
        break;
    case UVC_GET_RES:
        r = c->kind == K::ExposureMode ? ExposureModes(node, c->fields[0].id, values[0])
                                       : GetRange(node, *c, q.query, values);
        break;
    case UVC_GET_DEF:
        r = GetRange(node, *c, q.query, values);
        break;
    case UVC_GET_LEN:
    case UVC_GET_INFO: {
        // One number over the whole buffer, not the fields of the value.
        int64_t info = 0;
        r = Info(node, *c, info);
        if (r == kIOReturnSuccess)
            PutValue(q.data, q.size, q.query == UVC_GET_INFO ? info : c->length);
        return r;
    }
    default:
        return kIOUSBPipeStalled;
    }
    if (r == kIOReturnSuccess)
        PutFields(*c, values, q);
    return r;
}

IOReturn RawControlQuery(IVideoNode& node, uvc_xu_control_query& query)
{
    return FromErrno(node.Ioctl(UVCIOC_CTRL_QUERY, &query));
}

} // namespace iokit::linux_usb

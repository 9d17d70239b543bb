// A video node of the kernel's UVC driver, in memory: the V4L2 control calls answered from a
// table of controls the way the driver answers them, and the raw query from a table of
// extension-unit answers. Every call is recorded.
#pragma once

#include "UvcV4l2Controls.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace iokit::linux_usb::fake {

// Lets code written against IVideoNode run without a camera: a test fills the control and
// raw-answer tables, passes the node in, then looks at the stored values and the recorded calls.
// Ioctl looks up the control or answer by its id, and passes reads and writes of current values on
// to GetExt and SetExt. Failures come back as the errno value itself, as the interface asks. A
// write changes the stored value, so a later read returns what is left after clamping and
// rounding.
struct SFakeControl
{
    v4l2_queryctrl info;
    int32_t value;
    std::set<uint32_t> menu; // menu entries the camera offers
};

// The value is stored as given, with no clamping to the range. A control of menu type needs its
// menu set filled: with the empty default, menu queries and writes refuse every index with EINVAL.
inline SFakeControl Control(uint32_t id, uint32_t type, int32_t min, int32_t max, int32_t step, int32_t def,
                            int32_t value, uint32_t flags = 0, std::set<uint32_t> menu = {})
{
    SFakeControl c{};
    c.info.id = id;
    c.info.type = type;
    c.info.minimum = min;
    c.info.maximum = max;
    c.info.step = step;
    c.info.default_value = def;
    c.info.flags = flags;
    c.value = value;
    c.menu = std::move(menu);
    return c;
}

class FakeVideoNode : public IVideoNode
{
public:
    int Ioctl(unsigned long request, void* arg) override
    {
        // Recorded before the failWith check, so that failed calls count too.
        calls.push_back(request);
        if (failWith)
            return failWith;
        switch (request) {
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            const auto it = controls.find(q->id);
            if (it == controls.end())
                return EINVAL;
            *q = it->second.info;
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            const auto it = controls.find(m->id);
            // A gap in the menu answers like an index past its end, which lets ExposureModes skip
            // the entry and go on.
            if (it == controls.end() || it->second.info.type != V4L2_CTRL_TYPE_MENU ||
                !it->second.menu.count(m->index))
                return EINVAL;
            std::snprintf(reinterpret_cast<char*>(m->name), sizeof(m->name), "entry %u", m->index);
            return 0;
        }
        case VIDIOC_G_EXT_CTRLS:
            return GetExt(*static_cast<v4l2_ext_controls*>(arg));
        case VIDIOC_S_EXT_CTRLS:
            return SetExt(*static_cast<v4l2_ext_controls*>(arg));
        case UVCIOC_CTRL_QUERY: {
            auto* q = static_cast<uvc_xu_control_query*>(arg);
            // Copies the struct but not the bytes: data still points at the caller's buffer.
            rawQueries.push_back(*q);
            const auto it = rawAnswers.find({q->unit, q->selector, q->query});
            if (it == rawAnswers.end())
                return ENOENT; // the driver knows no extension unit of that id
            // The shorter length wins: a 2-byte answer to a 4-byte query leaves the last two bytes
            // as they were.
            std::memcpy(q->data, it->second.data(), std::min<size_t>(q->size, it->second.size()));
            return 0;
        }
        default:
            return ENOTTY;
        }
    }

    size_t Count(unsigned long request) const { return std::count(calls.begin(), calls.end(), request); }

    std::map<uint32_t, SFakeControl> controls;
    // Keyed by unit, selector and query code, so each GET request of a selector has its own
    // answer.
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::vector<uint8_t>> rawAnswers;
    std::vector<uvc_xu_control_query> rawQueries;
    std::vector<unsigned long> calls;
    // While not zero, the errno value that every call returns before any table is read.
    int failWith = 0;

private:
    int GetExt(v4l2_ext_controls& c)
    {
        if (c.which != V4L2_CTRL_WHICH_CUR_VAL)
            return EINVAL;
        for (uint32_t i = 0; i < c.count; ++i) {
            const auto it = controls.find(c.controls[i].id);
            if (it == controls.end()) {
                c.error_idx = i;
                return EINVAL;
            }
            if (it->second.info.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
                return EACCES;
            c.controls[i].value = it->second.value;
        }
        return 0;
    }

    // All checked before any is stored; integers clamped and rounded to the step, as the driver does.
    int SetExt(v4l2_ext_controls& c)
    {
        if (c.which != V4L2_CTRL_WHICH_CUR_VAL)
            return EINVAL;
        std::vector<std::pair<SFakeControl*, int32_t>> values;
        for (uint32_t i = 0; i < c.count; ++i) {
            const auto it = controls.find(c.controls[i].id);
            if (it == controls.end()) {
                // In V4L2 an index equal to the count says that the request failed before any
                // control was set.
                c.error_idx = c.count;
                return EINVAL;
            }
            const v4l2_queryctrl& info = it->second.info;
            if (info.flags & V4L2_CTRL_FLAG_READ_ONLY)
                return EACCES;
            int32_t v = c.controls[i].value;
            if (info.type == V4L2_CTRL_TYPE_MENU) {
                if (v < info.minimum || v > info.maximum || !it->second.menu.count(uint32_t(v)))
                    return EINVAL;
            } else {
                v = std::clamp(v, info.minimum, info.maximum);
                // Rounds to the nearest step from the minimum: with range 0 to 255 and step 10, 47
                // gives (47 + 5) / 10 * 10 = 50. 255 would become 260, hence the cap at the
                // maximum.
                if (info.step > 1)
                    v = std::min(info.maximum,
                                 info.minimum + (v - info.minimum + info.step / 2) / info.step * info.step);
            }
            values.emplace_back(&it->second, v);
        }
        for (auto& [control, v] : values)
            control->value = v;
        return 0;
    }
};

} // namespace iokit::linux_usb::fake

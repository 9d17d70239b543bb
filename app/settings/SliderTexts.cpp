#include "settings/SliderTexts.h"

#include "control/CameraTables.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {
double Finite(double v)
{
    return std::isfinite(v) ? v : 0.0;
}
} // namespace

QString DisplayText(double value)
{
    return QString::asprintf("%.1f", Finite(value));
}

QString DisplayText(int value)
{
    return QString::asprintf("%d", value);
}

QString DisplayText(unsigned short value)
{
    return QString::asprintf("%u", unsigned(value));
}

QString DisplayText(short value)
{
    return QString::asprintf("%d", int(value));
}

QString DisplayText(aperture value)
{
    return QString::asprintf("1/%.1f", Finite(value.value));
}

QString DisplayText(zoom value)
{
    return QString::asprintf("%.1f mm", Finite(value.value));
}

QString DisplayText(shutter value)
{
    // An exposure time of zero or less (a refused read) has no speed: it shows as the shortest
    // entry, the limit of ever shorter times, instead of dividing by it.
    std::uint32_t speed = std::numeric_limits<std::uint32_t>::max();
    if (value.value > 0)
        speed = std::uint32_t(double(10000.0f / float(value.value)) + 0.5);
    const auto index = cameraman::NearestShutterIndex(speed);
    return QString::asprintf("1/%u", unsigned(cameraman::ShutterDenominators[index]));
}

#pragma once

// The text of a displayed slider value, by display type; the same rule fills the value label and
// both range labels.

#include "control/Setting.h"

#include <QString>

QString DisplayText(double value);         // "%.1f"; NaN or infinite as 0
QString DisplayText(int value);            // "%d"
QString DisplayText(unsigned short value); // "%u"
QString DisplayText(short value);          // "%d"
QString DisplayText(aperture value);       // "1/%.1f"
QString DisplayText(zoom value);           // "%.1f mm"
// "1/%u" of the shutter-speed denominator nearest to the exposure time.
QString DisplayText(shutter value);

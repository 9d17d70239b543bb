/*
 * Prints the composite setting values as text on a stream, and returns that stream so that output
 * can be chained.
 */
#include "discovery/ControlValues.h"

std::ostream& operator<<(std::ostream& os, const PanTiltControl& v)
{
    return os << "p:" << v.m_Pan << " t:" << v.m_Tilt;
}

std::ostream& operator<<(std::ostream& os, const PointControl& v)
{
    // The 16-bit fields already print as numbers and need no widening.
    return os << "top:" << v.m_Top << " left:" << v.m_Left << " bottom:" << v.m_Bottom
              << " right:" << v.m_Right << " extra:" << v.m_Extra;
}

std::ostream& operator<<(std::ostream& os, const FirmwareVersionControl& v)
{
    // Widened so that the 8-bit numbers print as numbers, not characters.
    return os << unsigned(v.m_Major) << '.' << unsigned(v.m_Minor) << '.' << unsigned(v.m_Patch);
}

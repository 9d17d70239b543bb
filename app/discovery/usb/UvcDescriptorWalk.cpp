/*
 * Walks the raw bytes of a USB configuration descriptor and hands the units of its video control
 * interface to a visitor. The walk has two stages: it steps over descriptors until the wanted
 * interface turns up, then goes through the class-specific descriptors behind it. Both stages
 * advance by each descriptor's own length byte, and a descriptor must pass the usable check before
 * its fields are read, so a zero or overlong length ends the walk.
 */
#include "discovery/usb/UvcDescriptorWalk.h"

#include <algorithm>

namespace UVC {

const Guid c_MakersExtensionGuid = {0xde, 0x81, 0xf8, 0x9e, 0x61, 0x02, 0x80, 0x49,
                                    0xa5, 0xe4, 0x4a, 0x6f, 0x8a, 0xe9, 0x93, 0xce};

namespace {

constexpr uint8_t c_InterfaceDescriptor = 4;
constexpr uint8_t c_ClassSpecificInterface = 0x24;
constexpr uint8_t c_VideoClass = 14;
constexpr uint8_t c_VideoControlSubClass = 1;
constexpr uint8_t c_Header = 1;
constexpr uint8_t c_InputTerminal = 2;
constexpr uint8_t c_ProcessingUnit = 5;
constexpr uint8_t c_ExtensionUnit = 6;
constexpr uint16_t c_CameraTerminalType = 0x0201;

// Little-endian bitmap of `declared` bytes at `offset` inside a descriptor of `length` bytes;
// bytes past the descriptor or past the fourth count as zero.
uint32_t Bitmap(const uint8_t* d, size_t length, size_t offset, size_t declared)
{
    uint32_t bits = 0;
    for (size_t i = 0; i < declared && i < 4 && offset + i < length; ++i)
        bits |= uint32_t(d[offset + i]) << (8 * i);
    return bits;
}

} // namespace

SWalkResult WalkVideoControl(const uint8_t* bytes, size_t size, IUnitVisitor& visitor)
{
    SWalkResult result;
    // The total length sits in bytes 2 and 3, so anything shorter cannot even state its size.
    if (!bytes || size < 4)
        return result;
    const size_t total = std::min<size_t>(size, size_t(bytes[2]) | (size_t(bytes[3]) << 8));

    // A descriptor at pos is usable when it states at least `minimum` bytes and fits.
    auto usable = [&](size_t pos, size_t minimum) {
        // A minimum of 2 or more also refuses a zero length, which would otherwise keep pos in
        // place forever.
        return pos + 2 <= total && bytes[pos] >= minimum && pos + bytes[pos] <= total;
    };

    size_t pos = bytes[0];
    for (;; pos += bytes[pos]) {
        if (!usable(pos, 2))
            return result;
        const uint8_t* d = bytes + pos;
        // usable vouched for two bytes only, so the length test has to come before d[5] and d[6].
        if (d[1] == c_InterfaceDescriptor && d[0] >= 9 && d[5] == c_VideoClass &&
            d[6] == c_VideoControlSubClass)
            break;
    }
    result.found = true;
    result.interfaceNumber = bytes[pos + 2];
    pos += bytes[pos];

    // The ids double as "seen" marks, so a unit with id 0 does not count as seen.
    uint8_t cameraTerminal = 0, processingUnit = 0, extensionUnit = 0;
    for (; usable(pos, 3); pos += bytes[pos]) {
        const uint8_t* d = bytes + pos;
        const size_t length = d[0];
        if (d[1] != c_ClassSpecificInterface)
            break;
        switch (d[2]) {
        case c_Header:
            break;
        case c_InputTerminal:
            // Only a camera terminal carries bControlSize and bmControls.
            if (length >= 15 && (d[4] | (d[5] << 8)) == c_CameraTerminalType) {
                cameraTerminal = d[3];
                visitor.OnCameraTerminal(d[3], Bitmap(d, length, 15, d[14]));
            }
            break;
        case c_ProcessingUnit:
            if (length >= 8) {
                processingUnit = d[3];
                visitor.OnProcessingUnit(d[3], Bitmap(d, length, 8, d[7]));
            }
            break;
        case c_ExtensionUnit: {
            if (length < 22)
                break;
            Guid guid;
            std::copy(d + 4, d + 20, guid.begin());
            if (guid != c_MakersExtensionGuid) {
                visitor.OnForeignExtensionUnit(d[3], guid);
                break;
            }
            const size_t inPins = d[21];
            // The pin list has one byte per pin: with 1 pin the control size is at 23 and the
            // bitmap starts at 24.
            const size_t sizeAt = 22 + inPins;
            const size_t declared = sizeAt < length ? d[sizeAt] : 0;
            extensionUnit = d[3];
            visitor.OnExtensionUnit(
                d[3], static_cast<uint8_t>(Bitmap(d, length, sizeAt + 1, std::min<size_t>(declared, 1))));
            break;
        }
        default:
            if (cameraTerminal && processingUnit && extensionUnit)
                return result;
            break;
        }
    }
    return result;
}

} // namespace UVC

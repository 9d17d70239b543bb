#include "discovery/BonjourRecords.h"

#include <dns_sd.h>

namespace bonjour_v2 {

TxtMap ParseTxtRecord(uint16_t length, const void* record)
{
    TxtMap map;
    if (!record)
        return map;
    // One pass over the items, each read as a record of its own: reading item i by its index
    // would walk the i items before it again, which makes a record of many short items quadratic.
    // A last item that runs past the end is not read, as the item count leaves it out.
    const auto* item = static_cast<const uint8_t*>(record);
    const uint8_t* const end = item + length;
    while (item < end && size_t(end - item) >= size_t(1) + *item) {
        const uint16_t itemLength = uint16_t(1 + *item);
        char key[256];
        uint8_t valueLength = 0;
        const void* value = nullptr;
        if (TXTRecordGetItemAtIndex(itemLength, item, 0, sizeof(key), key, &valueLength, &value) ==
            kDNSServiceErr_NoError)
            map.insert(QString::fromUtf8(key),
                       value ? QString::fromUtf8(static_cast<const char*>(value), valueLength) : QString());
        item += itemLength;
    }
    return map;
}

bool ParseSrvPort(uint16_t length, const void* data, uint16_t& port)
{
    // priority (2), weight (2), port (2), target
    if (!data || length < 6)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    port = uint16_t((p[4] << 8) | p[5]);
    return true;
}

} // namespace bonjour_v2

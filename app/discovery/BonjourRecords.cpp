#include "discovery/BonjourRecords.h"

#include <dns_sd.h>

namespace bonjour_v2 {

TxtMap ParseTxtRecord(uint16_t length, const void* record)
{
    TxtMap map;
    const uint16_t count = TXTRecordGetCount(length, record);
    for (uint16_t i = 0; i < count; ++i) {
        char key[256];
        uint8_t valueLength = 0;
        const void* value = nullptr;
        if (TXTRecordGetItemAtIndex(length, record, i, sizeof(key), key, &valueLength, &value) !=
            kDNSServiceErr_NoError)
            continue;
        map.insert(QString::fromUtf8(key),
                   value ? QString::fromUtf8(static_cast<const char*>(value), valueLength) : QString());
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

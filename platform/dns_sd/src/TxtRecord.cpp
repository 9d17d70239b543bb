// TXT record access. The record comes from the network: every length is checked against the
// record's own length, and a truncated last item counts as absent.

#include <dns_sd.h>

#include <cstring>

namespace {
// Finds item index; returns its start (the length byte) or null.
const uint8_t* FindItem(uint16_t txtLen, const void* txtRecord, uint16_t index)
{
    if (!txtRecord)
        return nullptr;
    const auto* p = static_cast<const uint8_t*>(txtRecord);
    const uint8_t* end = p + txtLen;
    for (uint16_t i = 0; p < end; ++i) {
        const size_t n = *p;
        if (size_t(end - p) < 1 + n)
            return nullptr;
        if (i == index)
            return p;
        p += 1 + n;
    }
    return nullptr;
}
} // namespace

extern "C" {

uint16_t TXTRecordGetCount(uint16_t txtLen, const void* txtRecord)
{
    if (!txtRecord)
        return 0;
    const auto* p = static_cast<const uint8_t*>(txtRecord);
    const uint8_t* end = p + txtLen;
    uint16_t count = 0;
    while (p < end && size_t(end - p) >= size_t(1 + *p)) {
        p += 1 + *p;
        ++count;
    }
    return count;
}

DNSServiceErrorType TXTRecordGetItemAtIndex(uint16_t txtLen, const void* txtRecord, uint16_t itemIndex,
                                            uint16_t keyBufLen, char* key, uint8_t* valueLen,
                                            const void** value)
{
    const uint8_t* item = FindItem(txtLen, txtRecord, itemIndex);
    if (!item)
        return kDNSServiceErr_Invalid;
    const uint8_t n = item[0];
    const uint8_t* data = item + 1;
    const void* eq = std::memchr(data, '=', n);
    const size_t keyLen = eq ? size_t(static_cast<const uint8_t*>(eq) - data) : n;
    if (!key || keyLen + 1 > keyBufLen)
        return kDNSServiceErr_NoMemory;
    std::memcpy(key, data, keyLen);
    key[keyLen] = '\0';
    if (eq) {
        if (value)
            *value = data + keyLen + 1;
        if (valueLen)
            *valueLen = uint8_t(n - keyLen - 1);
    } else {
        if (value)
            *value = nullptr;
        if (valueLen)
            *valueLen = 0;
    }
    return kDNSServiceErr_NoError;
}

} // extern "C"

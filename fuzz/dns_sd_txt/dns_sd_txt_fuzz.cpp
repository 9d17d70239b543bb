// A TXT record from the network, read item by item, into the camera record, and through the
// parser of every camera family.

#include "discovery/BonjourRecords.h"
#include "discovery/WirelessService.h"

#include <dns_sd.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    // A copy of exactly the record's length, so that any read past it is caught.
    std::vector<uint8_t> record(data, data + size);
    const uint16_t len = uint16_t(size);
    const void* p = record.empty() ? nullptr : record.data();

    // Reading an item by its index walks the items before it: the first ones and the last ones
    // are read that way (all of them would be quadratic), and each must be in the parsed map.
    const uint16_t count = TXTRecordGetCount(len, p);
    const bonjour_v2::TxtMap parsed = bonjour_v2::ParseTxtRecord(len, p);
    for (uint32_t i = 0; i <= count; ++i) {
        if (i == 64 && count > 68)
            i = count - 4u;
        for (uint16_t keyBuf : {uint16_t(1), uint16_t(8), uint16_t(256)}) {
            std::vector<char> key(keyBuf);
            uint8_t valueLen = 0;
            const void* value = nullptr;
            const DNSServiceErrorType err =
                TXTRecordGetItemAtIndex(len, p, uint16_t(i), keyBuf, key.data(), &valueLen, &value);
            if ((i == count) != (err == kDNSServiceErr_Invalid))
                __builtin_trap(); // every counted item can be read, the one after them cannot
            if (err == kDNSServiceErr_NoError) {
                if (std::memchr(key.data(), 0, keyBuf) == nullptr)
                    __builtin_trap(); // key must be terminated inside its buffer
                if (value) {
                    const auto* v = static_cast<const uint8_t*>(value);
                    if (v < record.data() || v + valueLen > record.data() + record.size())
                        __builtin_trap();
                }
                if (keyBuf == 256 && !parsed.contains(QString::fromUtf8(key.data())))
                    __builtin_trap();
            }
        }
    }

    static wireless::CWirelessPyxaService* s_pPyxa = new wireless::CWirelessPyxaService;
    static wireless::CWirelessTallysetService* s_pTallyset = new wireless::CWirelessTallysetService;
    static wireless::CWirelessOstrekService* s_pOstrek = new wireless::CWirelessOstrekService;
    for (wireless::BaseService* service :
         {static_cast<wireless::BaseService*>(s_pPyxa), static_cast<wireless::BaseService*>(s_pTallyset),
          static_cast<wireless::BaseService*>(s_pOstrek)}) {
        auto s = bonjour_v2::SBaseServiceDataP::create();
        bonjour_v2::TxtMap txt = parsed;
        s->SwapTxt(txt);
        service->UpdateTxtRecord(s);
        (void)wireless::GetActivityText(s);
        (void)wireless::GetInterruptionText(s);
        if (s->m_Model < 0 || s->m_Model > bonjour_v2::SBaseServiceData::c_ModelUnknown)
            __builtin_trap(); // the model indexes device tables
    }
    return 0;
}

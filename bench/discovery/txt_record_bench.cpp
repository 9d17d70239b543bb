// Parsing a TXT record of many short items ("kX=D", 5 bytes each, up to the record's 65535-byte
// limit): the application's parser, which reads each item once, against the same map built by
// reading every item by its index, which walks the items before it each time. Items per second
// side by side; the second falls as the record grows, the first does not.
#include "discovery/BonjourRecords.h"

#include <benchmark/benchmark.h>
#include <dns_sd.h>

#include <string>

namespace {

std::string Record(int items)
{
    std::string record;
    for (int i = 0; i < items; ++i)
        record += std::string("\x04k") + char('a' + i % 26) + "=" + char('0' + i % 10);
    return record;
}

void BM_ParseTxtRecord(benchmark::State& state)
{
    const std::string record = Record(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(bonjour_v2::ParseTxtRecord(uint16_t(record.size()), record.data()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same map built by reading item i with its index, as the parser did before.
void BM_ParseByIndex(benchmark::State& state)
{
    const std::string record = Record(static_cast<int>(state.range(0)));
    const uint16_t length = uint16_t(record.size());
    for (auto _ : state) {
        bonjour_v2::TxtMap map;
        const uint16_t count = TXTRecordGetCount(length, record.data());
        for (uint16_t i = 0; i < count; ++i) {
            char key[256];
            uint8_t valueLength = 0;
            const void* value = nullptr;
            if (TXTRecordGetItemAtIndex(length, record.data(), i, sizeof(key), key, &valueLength, &value) ==
                kDNSServiceErr_NoError)
                map.insert(QString::fromUtf8(key),
                           value ? QString::fromUtf8(static_cast<const char*>(value), valueLength)
                                 : QString());
        }
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ParseTxtRecord)->Arg(16)->Arg(256)->Arg(4096)->Arg(13107);
BENCHMARK(BM_ParseByIndex)->Arg(16)->Arg(256)->Arg(4096)->Arg(13107);

} // namespace

BENCHMARK_MAIN();

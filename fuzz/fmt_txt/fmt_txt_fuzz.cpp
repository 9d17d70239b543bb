// Format texts from any bytes: parsing never fails, and once every value is given the text is
// finished. The first byte picks how many values to supply.
#include "base/FmtTxt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned values = data[0] % 16;
    const char* format = reinterpret_cast<const char*>(data + 1);
    base::CFmtTxt<> text(format, size - 1);
    for (unsigned i = 0; i < values; ++i)
        text.Arg(i);
    // Fill whatever placeholders remain (at most the cap), then the text must be finished.
    for (unsigned i = 0; i <= base::CFmtTxt<>::kMaxPlaceholderNumber; ++i)
        text.Arg("v", 1);
    const std::string& out = text.Str();
    if (out.size() > (size - 1) * 64 + 16)
        std::abort();
    return 0;
}

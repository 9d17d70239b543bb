// Archived command data as another process may send it: decoding either gives a dictionary
// that describes itself and archives again, or null; it never crashes or leaks.
#include "base/CFUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CFIndex live = _CFRuntimeGetLiveObjectCount();
    {
        CFDictionaryRef dict = CopyDictionaryFromNSData(data, static_cast<unsigned>(size));
        if (dict != nullptr) {
            if (CFGetTypeID(dict) != CFDictionaryGetTypeID())
                std::abort();
            static_cast<void>(StrFromCFType(dict));
            NSRef<NSData> again = NSKeyedArchiver::archivedDataWithRootObject(
                static_cast<const NSObject*>(static_cast<CFTypeRef>(dict)), true);
            if (again) {
                CFDictionaryRef back =
                    CopyDictionaryFromNSData(again->bytes(), static_cast<unsigned>(again->length()));
                if (back == nullptr || !CFEqual(back, dict))
                    std::abort();
                CFRelease(back);
            }
            CFRelease(dict);
        }
    }
    if (_CFRuntimeGetLiveObjectCount() != live)
        std::abort();
    return 0;
}

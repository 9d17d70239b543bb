// Apart from the client calls: a program that hosts a driver in process builds commands without them.
#include <pyxa_coreaudio/ClientCalls.h>

namespace pyxa_coreaudio {

CFDictionaryRef MakeCommand(std::initializer_list<CommandEntry> entries)
{
    CFMutableDictionaryRef command = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : entries) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFTypeRef v;
        if (const auto* text = std::get_if<const char*>(&value)) {
            v = CFStringCreateWithCString(nullptr, *text, kCFStringEncodingUTF8);
        } else {
            const int number = std::get<int>(value);
            v = CFNumberCreate(nullptr, kCFNumberSInt32Type, &number);
        }
        CFDictionarySetValue(command, k, v);
        CFRelease(k);
        CFRelease(v);
    }
    return command;
}

} // namespace pyxa_coreaudio

#include <cmio_wire/Wire.h>

#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdio>
#include <cstring>

namespace pyxa_cmio_wire {
namespace {
// Keys are literals of this file and its callers: interned once, never freed.
CFStringRef Key(const char* key)
{
    return __CFStringMakeConstantString(key);
}
} // namespace

NSRef<NSMutableDictionary> NewDictionary()
{
    return NSRef<NSMutableDictionary>::adopt(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

NSRef<NSMutableArray> NewArray()
{
    return NSRef<NSMutableArray>::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
}

void Put(CFMutableDictionaryRef d, const char* key, long long value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    CFDictionarySetValue(d, Key(key), n);
    CFRelease(n);
}

void PutDouble(CFMutableDictionaryRef d, const char* key, double value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberDoubleType, &value);
    CFDictionarySetValue(d, Key(key), n);
    CFRelease(n);
}

void Put(CFMutableDictionaryRef d, const char* key, const std::string& value)
{
    CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                            static_cast<CFIndex>(value.size()), kCFStringEncodingUTF8, false);
    if (!s) // not UTF-8: the text cannot cross as a string
        s = CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
    CFDictionarySetValue(d, Key(key), s);
    CFRelease(s);
}

void PutBool(CFMutableDictionaryRef d, const char* key, bool value)
{
    CFDictionarySetValue(d, Key(key), value ? kCFBooleanTrue : kCFBooleanFalse);
}

void Put(CFMutableDictionaryRef d, const char* key, CFTypeRef value)
{
    if (value)
        CFDictionarySetValue(d, Key(key), value);
    else
        CFDictionaryRemoveValue(d, Key(key));
}

void Append(CFMutableArrayRef a, long long value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    CFArrayAppendValue(a, n);
    CFRelease(n);
}

void Append(CFMutableArrayRef a, CFTypeRef value)
{
    CFArrayAppendValue(a, value);
}

CFTypeRef Get(CFDictionaryRef d, const char* key)
{
    return d ? CFDictionaryGetValue(d, Key(key)) : nullptr;
}

void PutNamed(CFMutableDictionaryRef d, const std::string& key, CFTypeRef value)
{
    NSRef<NSString> k = NSString::stringWithUTF8String(key.c_str());
    if (k && value)
        CFDictionarySetValue(d, k.get(), value);
}

CFTypeRef GetNamed(CFDictionaryRef d, const std::string& key)
{
    NSRef<NSString> k = NSString::stringWithUTF8String(key.c_str());
    return d && k ? CFDictionaryGetValue(d, k.get()) : nullptr;
}

namespace {
bool NumberOf(CFTypeRef v, long long& out)
{
    if (!v)
        return false;
    if (CFGetTypeID(v) == CFBooleanGetTypeID()) {
        out = CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? 1 : 0;
        return true;
    }
    return CFGetTypeID(v) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &out);
}
} // namespace

bool GetInt(CFDictionaryRef d, const char* key, long long& out)
{
    return NumberOf(Get(d, key), out);
}

bool GetDouble(CFDictionaryRef d, const char* key, double& out)
{
    CFTypeRef v = Get(d, key);
    return v && CFGetTypeID(v) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &out);
}

std::string StringOf(CFTypeRef v)
{
    if (!v || CFGetTypeID(v) != CFStringGetTypeID())
        return std::string();
    return static_cast<CFStringRef>(v)->utf8();
}

bool GetString(CFDictionaryRef d, const char* key, std::string& out)
{
    CFTypeRef v = Get(d, key);
    if (!v || CFGetTypeID(v) != CFStringGetTypeID())
        return false;
    out = static_cast<CFStringRef>(v)->utf8();
    return true;
}

bool GetBool(CFDictionaryRef d, const char* key, bool& out)
{
    long long v = 0;
    if (!GetInt(d, key, v))
        return false;
    out = v != 0;
    return true;
}

CFDictionaryRef GetDictionary(CFDictionaryRef d, const char* key)
{
    CFTypeRef v = Get(d, key);
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

CFArrayRef GetArray(CFDictionaryRef d, const char* key)
{
    CFTypeRef v = Get(d, key);
    return v && CFGetTypeID(v) == CFArrayGetTypeID() ? static_cast<CFArrayRef>(v) : nullptr;
}

bool IntAt(CFArrayRef a, CFIndex i, long long& out)
{
    return a && i >= 0 && i < CFArrayGetCount(a) && NumberOf(CFArrayGetValueAtIndex(a, i), out);
}

// ---- addresses ----

void PutAddress(CFMutableDictionaryRef d, const Address& a)
{
    Put(d, "s", static_cast<long long>(a.selector));
    Put(d, "c", static_cast<long long>(a.scope));
    Put(d, "e", static_cast<long long>(a.element));
}

bool GetAddress(CFDictionaryRef d, Address& a)
{
    long long s = 0, c = 0, e = 0;
    if (!GetInt(d, "s", s) || !GetInt(d, "c", c) || !GetInt(d, "e", e) || s < 0 || s > UINT32_MAX || c < 0 ||
        c > UINT32_MAX || e < 0 || e > UINT32_MAX)
        return false;
    a = Address{static_cast<uint32_t>(s), static_cast<uint32_t>(c), static_cast<uint32_t>(e)};
    return true;
}

bool Matches(const Address& l, const Address& c)
{
    constexpr uint32_t kWild = 0x2a2a2a2a;
    constexpr uint32_t kWildElement = 0xFFFFFFFF;
    return (l.selector == kWild || c.selector == kWild || l.selector == c.selector) &&
           (l.scope == kWild || c.scope == kWild || l.scope == c.scope) &&
           (l.element == kWildElement || c.element == kWildElement || l.element == c.element);
}

// ---- clients ----

void PutClient(CFMutableDictionaryRef d, const CMIOExtensionClient& client)
{
    NSRef<NSMutableDictionary> c = NewDictionary();
    Put(c.get(), "id", client.clientID());
    Put(c.get(), "pid", static_cast<long long>(client.pid()));
    Put(c.get(), "sig", client.signingID());
    PutBool(c.get(), "app", client.isApplication());
    Put(d, "client", c.get());
}

CMIOExtensionClientRef GetClient(CFDictionaryRef d)
{
    CFDictionaryRef c = GetDictionary(d, "client");
    std::string id, sig;
    long long pid = 0;
    bool app = false;
    if (!c || !GetString(c, "id", id) || id.empty() || !GetInt(c, "pid", pid) || !GetString(c, "sig", sig) ||
        !GetBool(c, "app", app))
        return nullptr;
    return std::make_shared<const CMIOExtensionClient>(id, static_cast<pid_t>(pid), sig, app);
}

// ---- formats ----

namespace {
void PutTime(CFMutableDictionaryRef d, const char* key, CMTime t)
{
    if (!CMTIME_IS_VALID(t))
        return;
    CFDictionaryRef td = CMTimeCopyAsDictionary(t, nullptr);
    Put(d, key, td);
    CFRelease(td);
}
} // namespace

NSRef<NSMutableDictionary> EncodeFormat(const Format& f)
{
    NSRef<NSMutableDictionary> d = NewDictionary();
    Put(d.get(), "codec", static_cast<long long>(f.codec));
    Put(d.get(), "w", static_cast<long long>(f.width));
    Put(d.get(), "h", static_cast<long long>(f.height));
    PutTime(d.get(), "min", f.minFrameDuration);
    PutTime(d.get(), "max", f.maxFrameDuration);
    return d;
}

bool DecodeFormat(CFTypeRef v, Format& f)
{
    if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID())
        return false;
    auto d = static_cast<CFDictionaryRef>(v);
    long long codec = 0, w = 0, h = 0;
    if (!GetInt(d, "codec", codec) || !GetInt(d, "w", w) || !GetInt(d, "h", h) || codec < 0 ||
        codec > UINT32_MAX || w < 0 || w > 65536 || h < 0 || h > 65536)
        return false;
    f.codec = static_cast<uint32_t>(codec);
    f.width = static_cast<int32_t>(w);
    f.height = static_cast<int32_t>(h);
    f.minFrameDuration = CMTimeMakeFromDictionary(GetDictionary(d, "min"));
    f.maxFrameDuration = CMTimeMakeFromDictionary(GetDictionary(d, "max"));
    return true;
}

CMFormatDescriptionRef CreateDescription(const Format& f)
{
    CMVideoFormatDescriptionRef d = nullptr;
    if (CMVideoFormatDescriptionCreate(nullptr, f.codec, f.width, f.height, nullptr, &d) != noErr)
        return nullptr;
    return d;
}

bool FormatOfDescription(CMFormatDescriptionRef d, Format& f)
{
    if (!d || CMFormatDescriptionGetMediaType(d) != kCMMediaType_Video)
        return false;
    const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(d);
    f.codec = CMFormatDescriptionGetMediaSubType(d);
    f.width = dims.width;
    f.height = dims.height;
    return true;
}

// ---- sample buffers ----

namespace {
void PutTimeFields(CFMutableDictionaryRef d, const char* value, const char* scale, CMTime t)
{
    if (!CMTIME_IS_VALID(t))
        return;
    Put(d, value, static_cast<long long>(t.value));
    Put(d, scale, static_cast<long long>(t.timescale));
}

CMTime GetTimeFields(CFDictionaryRef d, const char* value, const char* scale)
{
    long long v = 0, s = 0;
    if (!GetInt(d, value, v) || !GetInt(d, scale, s) || s <= 0 || s > INT32_MAX)
        return kCMTimeInvalid;
    return CMTimeMake(v, static_cast<int32_t>(s));
}
} // namespace

bool EncodeSample(CMSampleBufferRef sample, pyxa_ipc::SurfaceSender& surfaces, CFMutableDictionaryRef body,
                  std::vector<int>& fds)
{
    CVImageBufferRef image = sample ? CMSampleBufferGetImageBuffer(sample) : nullptr;
    IOSurfaceRef surface = image ? CVPixelBufferGetIOSurface(image) : nullptr;
    if (!surface || !surfaces.Attach(surface, body, fds))
        return false;
    PutTimeFields(body, "pts", "ptss", CMSampleBufferGetPresentationTimeStamp(sample));
    PutTimeFields(body, "dur", "durs", CMSampleBufferGetDuration(sample));
    const UInt64 seq = CMIOSampleBufferGetSequenceNumber(sample);
    if (seq != kCMIOInvalidSequenceNumber)
        Put(body, "seq", static_cast<long long>(seq));
    Put(body, "disc", static_cast<long long>(CMIOSampleBufferGetDiscontinuityFlags(sample)));
    return true;
}

CMSampleBufferRef DecodeSample(CFDictionaryRef body, const std::vector<pyxa_ipc::Fd>& fds,
                               pyxa_ipc::SurfaceReceiver& surfaces)
{
    IOSurfaceRef surface = surfaces.Take(body, fds);
    if (!surface)
        return nullptr;
    CVPixelBufferRef pixels = nullptr;
    const CVReturn made = CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pixels);
    // The pixel buffer now counts as this process's use; the message's use ends.
    IOSurfaceDecrementUseCount(surface);
    CFRelease(surface);
    if (made != kCVReturnSuccess)
        return nullptr;
    CMSampleTimingInfo timing{GetTimeFields(body, "dur", "durs"), GetTimeFields(body, "pts", "ptss"),
                              kCMTimeInvalid};
    long long seq = -1, disc = 0;
    const UInt64 sequence =
        GetInt(body, "seq", seq) && seq >= 0 ? static_cast<UInt64>(seq) : kCMIOInvalidSequenceNumber;
    GetInt(body, "disc", disc);
    CMVideoFormatDescriptionRef description = nullptr;
    CMSampleBufferRef out = nullptr;
    if (CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &description) == noErr) {
        if (CMIOSampleBufferCreateForImageBuffer(nullptr, pixels, description, &timing, sequence,
                                                 static_cast<UInt32>(disc), &out) != noErr)
            out = nullptr;
        CFRelease(description);
    }
    CVPixelBufferRelease(pixels);
    return out;
}

// ---- errors ----

std::string ErrorText(CFDictionaryRef body)
{
    std::string text;
    GetString(body, "err", text);
    return text;
}

NSRef<NSMutableDictionary> ErrorBody(const std::string& text)
{
    NSRef<NSMutableDictionary> d = NewDictionary();
    Put(d.get(), "err", text);
    return d;
}

// ---- custom property names ----

namespace {
bool Printable(uint32_t code)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char c = static_cast<unsigned char>(code >> shift);
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

std::string CodeText(uint32_t code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(code >> (24 - 8 * i));
    return s;
}

uint32_t CodeOf(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
} // namespace

std::string CustomPropertyName(uint32_t selector, uint32_t scope, uint32_t element)
{
    if (!Printable(selector) || !Printable(scope) || element > 9999)
        return std::string();
    char element4[8];
    std::snprintf(element4, sizeof element4, "%04u", element);
    return "4cc_" + CodeText(selector) + "_" + CodeText(scope) + "_" + element4;
}

bool ParseCustomPropertyName(const std::string& name, Address& out)
{
    // 4cc_XXXX_SSSS_EEEE
    if (name.size() != 18 || name.compare(0, 4, "4cc_") != 0 || name[8] != '_' || name[13] != '_')
        return false;
    uint32_t element = 0;
    for (size_t i = 14; i < 18; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        element = element * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    out = Address{CodeOf(name, 4), CodeOf(name, 9), element};
    return Printable(out.selector) && Printable(out.scope);
}

} // namespace pyxa_cmio_wire

/*
 * Holds one property value as a type tag plus the field that goes with it, and reports its size in
 * bytes and the name of its type. Values come from factories that fill a fresh object and then
 * share it as const, so a change means building a new one. The clock is the field whose reference
 * count is kept by hand here. The rest turns numeric selectors and scopes into readable names,
 * falling back to the code's four characters.
 */
#include "SProperty.h"

#include <map>

// Gives back the one reference this object holds, taken by NewClock() or by the copy constructor.
// CFRelease must not be given null, hence the test.
SProperty::~SProperty()
{
    if (clock)
        CFRelease(clock);
}

// Written out because the clock needs a CFRetain of its own: a memberwise copy would share one
// reference between two objects, and both destructors would release it. A new field must be added
// to this list or copies will lose it. For objects only the pointers are copied, not what they
// point to.
SProperty::SProperty(const SProperty& o)
    : type(o.type), settable(o.settable), u32(o.u32), f64(o.f64), pid(o.pid), text(o.text), wide(o.wide),
      objects(o.objects), format(o.format), formats(o.formats), floats(o.floats), ranges(o.ranges),
      clock(o.clock ? CFRetain(o.clock) : nullptr), address(o.address), boolean(o.boolean)
{
}

// Gives the size of the value as a property, not of the C++ field. Strings, formats and the clock
// count as one 64-bit pointer whatever their content, even eVideoFormats with several entries.
// There is no default label, so the compiler can warn about a type without a case; a tag outside
// the list gives 0.
UInt32 SProperty::DataSize() const
{
    switch (type) {
    case eUInt32:
    case ePidT:
        return 4;
    case eFloat64:
    case eString:
    case eWString:
    case eVideoFormat:
    case eVideoFormats:
    case eClock:
        return 8;
    // Four bytes an object, the width of a CMIO object ID, although the field holds pointers:
    // three objects give 12 and an empty vector gives 0.
    case eObjectVector:
        return static_cast<::UInt32>(4 * objects.size());
    case eFloat64Vector:
        return static_cast<::UInt32>(8 * floats.size());
    // Two Float64 values for each range, so two ranges give 32.
    case eAudioValueRange:
        return static_cast<::UInt32>(16 * ranges.size());
    // Three 32-bit fields: selector, scope and element.
    case eAddress:
        return 12;
    case eBoolean:
        return 1;
    }
    return 0;
}

// The table is indexed by the tag, so its order must follow EPropertyType. eBoolean is the bound:
// a type added after it needs a name here and a new bound, or it comes back as an empty string.
const char* SProperty::TypeName() const
{
    static const char* const names[] = {"UInt32",        "Float64",         "PidT",        "String",
                                        "WString",       "ObjectVector",    "VideoFormat", "VideoFormats",
                                        "Float64Vector", "AudioValueRange", "Clock",       "Address",
                                        "Boolean"};
    return type <= eBoolean ? names[type] : "";
}

namespace {

// Fills the object while it is still mutable and returns it as a pointer to const, so holders
// cannot alter it. fill runs once, before Make() returns, which is why the factories may capture
// their arguments by reference and move out of them.
template <class F> std::shared_ptr<const SProperty> Make(SProperty::EPropertyType t, bool settable, F fill)
{
    auto p = std::make_shared<SProperty>(t, settable);
    fill(*p);
    return p;
}

} // namespace

std::shared_ptr<const SProperty> SProperty::NewUInt32(::UInt32 v, bool s)
{
    return Make(eUInt32, s, [&](SProperty& p) { p.u32 = v; });
}
std::shared_ptr<const SProperty> SProperty::NewFloat64(::Float64 v, bool s)
{
    return Make(eFloat64, s, [&](SProperty& p) { p.f64 = v; });
}
std::shared_ptr<const SProperty> SProperty::NewPidT(pid_t v, bool s)
{
    return Make(ePidT, s, [&](SProperty& p) { p.pid = v; });
}
std::shared_ptr<const SProperty> SProperty::NewString(const std::string& v, bool s)
{
    return Make(eString, s, [&](SProperty& p) { p.text = v; });
}
// Stores bare pointers and takes no ownership, so the objects must stay alive for as long as a
// holder may follow them.
std::shared_ptr<const SProperty> SProperty::NewObjectVector(std::vector<CObjectInterface*> v, bool s)
{
    return Make(eObjectVector, s, [&](SProperty& p) { p.objects = std::move(v); });
}
std::shared_ptr<const SProperty> SProperty::NewVideoFormat(SVideoFormat v, bool s)
{
    return Make(eVideoFormat, s, [&](SProperty& p) { p.format = v; });
}
// The vector comes in by value and is moved into the field, so passing a temporary copies no
// elements.
std::shared_ptr<const SProperty> SProperty::NewVideoFormats(std::vector<SVideoFormat> v, bool s)
{
    return Make(eVideoFormats, s, [&](SProperty& p) { p.formats = std::move(v); });
}
std::shared_ptr<const SProperty> SProperty::NewFloat64Vector(std::vector<::Float64> v, bool s)
{
    return Make(eFloat64Vector, s, [&](SProperty& p) { p.floats = std::move(v); });
}
std::shared_ptr<const SProperty> SProperty::NewAudioValueRange(std::vector<std::pair<::Float64, ::Float64>> v,
                                                               bool s)
{
    return Make(eAudioValueRange, s, [&](SProperty& p) { p.ranges = std::move(v); });
}
// Takes its own reference, so the caller still has to release the one it had. A null clock is
// accepted and stays null through copying and destruction.
std::shared_ptr<const SProperty> SProperty::NewClock(CFTypeRef v, bool s)
{
    return Make(eClock, s, [&](SProperty& p) { p.clock = v ? CFRetain(v) : nullptr; });
}
std::shared_ptr<const SProperty> SProperty::NewAddress(CMIOObjectPropertyAddress v, bool s)
{
    return Make(eAddress, s, [&](SProperty& p) { p.address = v; });
}
// Stored as 0 or 1 in the field, and reported by DataSize() as one byte.
std::shared_ptr<const SProperty> SProperty::NewBoolean(bool v, bool s)
{
    return Make(eBoolean, s, [&](SProperty& p) { p.boolean = v ? 1 : 0; });
}

std::string FourCC(UInt32 code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
        // Bytes from 0x80 up fail this test whether char is signed or not, being either negative
        // or above 0x7E.
        s[static_cast<size_t>(i)] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s;
}

namespace {

// The inverse of FourCC() for printable text: "glob" becomes 0x676C6F62. The parameter is an array
// of five chars, four and the terminator, so a literal of another length does not compile. Being
// constexpr, it can serve as a case label. The UInt8 casts keep a char with its top bit set from
// spreading its sign over the higher bytes.
constexpr UInt32 C(const char (&c)[5])
{
    return (UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) |
           UInt8(c[3]);
}

} // namespace

// The table is built on the first call and kept. Codes of three letters are padded with a space,
// as in "uid ". Where a device and a stream selector share a code, as with "ltnc", one entry names
// both, since the number alone cannot tell them apart. An unknown selector comes back as its four
// characters.
std::string GetPropertyName(CMIOObjectPropertySelector selector)
{
    static const std::map<UInt32, const char*> names = {
        {C("clas"), "kCMIOObjectPropertyClass"},
        {C("stdv"), "kCMIOObjectPropertyOwner"},
        {C("oplg"), "kCMIOObjectPropertyCreator"},
        {C("lnam"), "kCMIOObjectPropertyName"},
        {C("lmak"), "kCMIOObjectPropertyManufacturer"},
        {C("lchn"), "kCMIOObjectPropertyElementName"},
        {C("lccn"), "kCMIOObjectPropertyElementCategoryName"},
        {C("lcnn"), "kCMIOObjectPropertyElementNumberName"},
        {C("ownd"), "kCMIOObjectPropertyOwnedObjects"},
        {C("lisa"), "kCMIOObjectPropertyListenerAdded"},
        {C("lisr"), "kCMIOObjectPropertyListenerRemoved"},
        {C("mast"), "kCMIOHardwarePropertyProcessIsMaster"},
        {C("inot"), "kCMIOHardwarePropertyIsInitingOrExiting"},
        {C("dev#"), "kCMIOHardwarePropertyDevices"},
        {C("dIn "), "kCMIOHardwarePropertyDefaultInputDevice"},
        {C("dOut"), "kCMIOHardwarePropertyDefaultOutputDevice"},
        {C("duid"), "kCMIOHardwarePropertyDeviceForUID"},
        {C("slep"), "kCMIOHardwarePropertySleepingIsAllowed"},
        {C("unld"), "kCMIOHardwarePropertyUnloadingIsAllowed"},
        {C("pibi"), "kCMIOHardwarePropertyPlugInForBundleID"},
        {C("user"), "kCMIOHardwarePropertyUserSessionIsActiveOrHeadless"},
        {C("sbys"), "kCMIOHardwarePropertySuspendedBySystem"},
        {C("yes "), "kCMIOHardwarePropertyAllowScreenCaptureDevices"},
        {C("wscd"), "kCMIOHardwarePropertyAllowWirelessScreenCaptureDevices"},
        {C("plug"), "kCMIODevicePropertyPlugIn"},
        {C("uid "), "kCMIODevicePropertyDeviceUID"},
        {C("muid"), "kCMIODevicePropertyModelUID"},
        {C("tran"), "kCMIODevicePropertyTransportType"},
        {C("livn"), "kCMIODevicePropertyDeviceIsAlive"},
        {C("diff"), "kCMIODevicePropertyDeviceHasChanged"},
        {C("goin"), "kCMIODevicePropertyDeviceIsRunning"},
        {C("gone"), "kCMIODevicePropertyDeviceIsRunningSomewhere"},
        {C("dflt"), "kCMIODevicePropertyDeviceCanBeDefaultDevice"},
        {C("oink"), "kCMIODevicePropertyHogMode"},
        {C("ltnc"), "kCMIOStreamPropertyLatency|kCMIODevicePropertyLatency"},
        {C("stm#"), "kCMIODevicePropertyStreams"},
        {C("slay"), "kCMIODevicePropertyStreamConfiguration"},
        {C("pmnh"), "kCMIODevicePropertyDeviceMaster"},
        {C("ixna"), "kCMIODevicePropertyExcludeNonDALAccess"},
        {C("pmcs"), "kCMIODevicePropertyClientSyncDiscontinuity"},
        {C("pmac"), "kCMIODevicePropertyCanProcessAVCCommand"},
        {C("pmat"), "kCMIODevicePropertyAVCDeviceType"},
        {C("pmsm"), "kCMIODevicePropertyAVCDeviceSignalMode"},
        {C("pmsc"), "kCMIODevicePropertyAVCDeviceSignalModesForHighDefinition"},
        {C("r422"), "kCMIODevicePropertyCanProcessRS422Command"},
        {C("plud"), "kCMIODevicePropertyLinkedCoreAudioDeviceUID"},
        {C("plsd"), "kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID"},
        {C("vdig"), "kCMIODevicePropertyVideoDigitizerComponents"},
        {C("sbyu"), "kCMIODevicePropertySuspendedByUser"},
        {C("iuns"), "kCMIODevicePropertyIIDCInitialUnitSpace"},
        {C("csrd"), "kCMIODevicePropertyIIDCCSRData"},
        {C("frnd"), "kCMIODevicePropertyCanSwitchFrameRatesWithoutFrameDrops"},
        {C("dloc"), "kCMIODevicePropertyLocation"},
        {C("serr"), "kCMIODevicePropertyDeviceHasStreamingError"},
        {C("sdir"), "kCMIOStreamPropertyDirection"},
        {C("term"), "kCMIOStreamPropertyTerminalType"},
        {C("schn"), "kCMIOStreamPropertyStartingChannel"},
        {C("pft "), "kCMIOStreamPropertyFormatDescription"},
        {C("pfta"), "kCMIOStreamPropertyFormatDescriptions"},
        {C("stmg"), "kCMIOStreamPropertyStillImage"},
        {C("stft"), "kCMIOStreamPropertyStillImageFormatDescriptions"},
        {C("nfrt"), "kCMIOStreamPropertyFrameRate"},
        {C("mfrt"), "kCMIOStreamPropertyMinimumFrameRate"},
        {C("nfr#"), "kCMIOStreamPropertyFrameRates"},
        {C("frrg"), "kCMIOStreamPropertyFrameRateRanges"},
        {C("pmn1"), "kCMIOStreamPropertyNoDataTimeoutInMSec"},
        {C("pmn2"), "kCMIOStreamPropertyDeviceSyncTimeoutInMSec"},
        {C("pmn3"), "kCMIOStreamPropertyNoDataEventCount"},
        {C("pmou"), "kCMIOStreamPropertyOutputBufferUnderrunCount"},
        {C("pmor"), "kCMIOStreamPropertyOutputBufferRepeatCount"},
        {C("pmoq"), "kCMIOStreamPropertyOutputBufferQueueSize"},
        {C("pmos"), "kCMIOStreamPropertyOutputBuffersRequiredForStartup"},
        {C("miff"), "kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback"},
        {C("popt"), "kCMIOStreamPropertyFirstOutputPresentationTimeStamp"},
        {C("pmed"), "kCMIOStreamPropertyEndOfData"},
        {C("pmcl"), "kCMIOStreamPropertyClock"},
        {C("pdcd"), "kCMIOStreamPropertyCanProcessDeckCommand"},
        {C("deck"), "kCMIOStreamPropertyDeck"},
        {C("tcod"), "kCMIOStreamPropertyDeckFrameNumber"},
        {C("drop"), "kCMIOStreamPropertyDeckDropness"},
        {C("thrd"), "kCMIOStreamPropertyDeckThreaded"},
        {C("locl"), "kCMIOStreamPropertyDeckLocal"},
        {C("cuec"), "kCMIOStreamPropertyDeckCueing"},
        {C("ipls"), "kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio"},
        {C("sonp"), "kCMIOStreamPropertyScheduledOutputNotificationProc"},
        {C("prfd"), "kCMIOStreamPropertyPreferredFormatDescription"},
        {C("prfr"), "kCMIOStreamPropertyPreferredFrameRate"},
    };
    auto it = names.find(selector);
    return it == names.end() ? FourCC(selector) : it->second;
}

// A scope without a case comes back through FourCC(), so the result is never empty.
std::string GetScopeName(CMIOObjectPropertyScope scope)
{
    switch (scope) {
    case C("inpt"):
    case kCMIOObjectPropertyScopeWildcard:
        return "kCMIODevicePropertyScopeInput";
    case C("glob"):
        return "kCMIOObjectPropertyScopeGlobal";
    case C("outp"):
        return "kCMIODevicePropertyScopeOutput";
    case C("ptru"):
        return "kCMIODevicePropertyScopePlayThrough";
    default:
        return FourCC(scope);
    }
}

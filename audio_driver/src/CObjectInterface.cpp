/*
 * Stores typed property values by scope and selector and converts them to and from the raw bytes
 * the host exchanges. A query picks the map for the scope, finds the value under the properties
 * lock and copies it out by its type; a write goes the same way under the exclusive lock and is
 * accepted for a few fixed-size types. Storing a value never informs the host, so whoever changes
 * one has to call PropertiesChanged as well. CObject links the stores into a tree by plain
 * pointers, which FindObject walks without a lock.
 */
#include "CObjectInterface.h"

#include "DriverLog.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <unordered_map>

// The first id handed out is 1, the value of kAudioObjectPlugInObject, and 0 is
// kAudioObjectUnknown. If the plug-in object draws its id from this counter, it has to do so
// before any other object.
std::atomic<AudioObjectID> CObjectInterface::s_object_id{1};

namespace {

// Used for log text only, so a selector missing from the table still works as a property. Some
// platform constants share one code: 'ltnc' is also the stream latency selector, yet it is logged
// under the device name.
const std::unordered_map<AudioObjectPropertySelector, const char*>& PropertyNames()
{
    // Built on the first call, and the language makes that initialisation happen once even when
    // several threads arrive together.
    static const std::unordered_map<AudioObjectPropertySelector, const char*> names = {
        {'clas', "kAudioObjectPropertyClass"},
        {'bcls', "kAudioObjectPropertyBaseClass"},
        {'stdv', "kAudioObjectPropertyOwner"},
        {'lnam', "kAudioObjectPropertyName"},
        {'lmod', "kAudioObjectPropertyModelName"},
        {'lmak', "kAudioObjectPropertyManufacturer"},
        {'lchn', "kAudioObjectPropertyElementName"},
        {'lccn', "kAudioObjectPropertyElementCategoryName"},
        {'lcnn', "kAudioObjectPropertyElementNumberName"},
        {'ownd', "kAudioObjectPropertyOwnedObjects"},
        {'iden', "kAudioObjectPropertyIdentify"},
        {'snum', "kAudioObjectPropertySerialNumber"},
        {'fwvn', "kAudioObjectPropertyFirmwareVersion"},
        {'piid', "kAudioPlugInPropertyBundleID"},
        {'dev#', "kAudioPlugInPropertyDeviceList"},
        {'uidd', "kAudioPlugInPropertyTranslateUIDToDevice"},
        {'box#', "kAudioPlugInPropertyBoxList"},
        {'uidb', "kAudioPlugInPropertyTranslateUIDToBox"},
        {'clk#', "kAudioPlugInPropertyClockDeviceList"},
        {'uidc', "kAudioPlugInPropertyTranslateUIDToClockDevice"},
        {'end#', "kAudioTransportManagerPropertyEndPointList"},
        {'uide', "kAudioTransportManagerPropertyTranslateUIDToEndPoint"},
        {'tran', "kAudioTransportManagerPropertyTransportType"},
        {'buid', "kAudioBoxPropertyBoxUID"},
        {'bhau', "kAudioBoxPropertyHasAudio"},
        {'bhvi', "kAudioBoxPropertyHasVideo"},
        {'bhmi', "kAudioBoxPropertyHasMIDI"},
        {'bpro', "kAudioBoxPropertyIsProtected"},
        {'bxon', "kAudioBoxPropertyAcquired"},
        {'bxof', "kAudioBoxPropertyAcquisitionFailed"},
        {'bdv#', "kAudioBoxPropertyDeviceList"},
        {'bcl#', "kAudioBoxPropertyClockDeviceList"},
        {'capp', "kAudioDevicePropertyConfigurationApplication"},
        {'uid ', "kAudioDevicePropertyDeviceUID"},
        {'muid', "kAudioDevicePropertyModelUID"},
        {'akin', "kAudioDevicePropertyRelatedDevices"},
        {'clkd', "kAudioDevicePropertyClockDomain"},
        {'livn', "kAudioDevicePropertyDeviceIsAlive"},
        {'goin', "kAudioDevicePropertyDeviceIsRunning"},
        {'dflt', "kAudioDevicePropertyDeviceCanBeDefaultDevice"},
        {'sflt', "kAudioDevicePropertyDeviceCanBeDefaultSystemDevice"},
        {'ltnc', "kAudioDevicePropertyLatency"},
        {'stm#', "kAudioDevicePropertyStreams"},
        {'ctrl', "kAudioObjectPropertyControlList"},
        {'saft', "kAudioDevicePropertySafetyOffset"},
        {'nsrt', "kAudioDevicePropertyNominalSampleRate"},
        {'nsr#', "kAudioDevicePropertyAvailableNominalSampleRates"},
        {'icon', "kAudioDevicePropertyIcon"},
        {'hidn', "kAudioDevicePropertyIsHidden"},
        {'dch2', "kAudioDevicePropertyPreferredChannelsForStereo"},
        {'srnd', "kAudioDevicePropertyPreferredChannelLayout"},
        {'cuid', "kAudioClockDevicePropertyDeviceUID"},
        {'acom', "kAudioEndPointDevicePropertyComposition"},
        {'agrp', "kAudioEndPointDevicePropertyEndPointList"},
        {'priv', "kAudioEndPointDevicePropertyIsPrivate"},
        {'sact', "kAudioStreamPropertyIsActive"},
        {'sdir', "kAudioStreamPropertyDirection"},
        {'term', "kAudioStreamPropertyTerminalType"},
        {'schn', "kAudioStreamPropertyStartingChannel"},
        {'sfmt', "kAudioStreamPropertyVirtualFormat"},
        {'sfma', "kAudioStreamPropertyAvailableVirtualFormats"},
        {'pft ', "kAudioStreamPropertyPhysicalFormat"},
        {'pfta', "kAudioStreamPropertyAvailablePhysicalFormats"},
        {'lcsv', "kAudioLevelControlPropertyScalarValue"},
        {'lcdv', "kAudioLevelControlPropertyDecibelValue"},
        {'lcdr', "kAudioLevelControlPropertyDecibelRange"},
        {'lcsd', "kAudioLevelControlPropertyConvertScalarToDecibels"},
        {'lcds', "kAudioLevelControlPropertyConvertDecibelsToScalar"},
        {'scci', "kAudioSelectorControlPropertyCurrentItem"},
        {'scai', "kAudioSelectorControlPropertyAvailableItems"},
        {'scin', "kAudioSelectorControlPropertyItemName"},
        {'clkk', "kAudioSelectorControlPropertyItemKind"},
        {'spcv', "kAudioStereoPanControlPropertyValue"},
        {'spcc', "kAudioStereoPanControlPropertyPanningChannels"},
    };
    return names;
}

// Wide text to UTF-8 (wchar_t holds UTF-32 here).
std::string Utf8FromWide(const std::wstring& text)
{
    std::string out;
    for (wchar_t wc : text) {
        const auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The character is dropped without a substitute, since an encoded surrogate would make
            // the UTF-8 invalid.
            if (c >= 0xD800 && c < 0xE000)
                continue; // no surrogates in UTF-32
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 becomes F0 9F 98 80. Values from
            // 0x110000 up match no branch and are left out.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Does not know the size of the destination: GetPropertyData has to compare the value's size with
// the buffer before calling it. A null outData copies nothing and still returns the full size.
template <class T> UInt32 CopyVector(const std::vector<T>& values, void* outData)
{
    const auto size = static_cast<UInt32>(values.size() * sizeof(T));
    // An empty vector may have a null data(), which must not reach memcpy.
    if (outData && size)
        std::memcpy(outData, values.data(), size);
    return size;
}

// As many whole entries as fit `inSize`, at most all.
template <class T> UInt32 CopyWholeEntries(const std::vector<T>& values, UInt32 inSize, void* outData)
{
    // The integer division drops a partial entry: with 12-byte entries and 30 bytes of room, 2
    // entries or 24 bytes are copied, even if the vector holds 3.
    const size_t count = std::min<size_t>(values.size(), inSize / sizeof(T));
    const auto size = static_cast<UInt32>(count * sizeof(T));
    if (outData && size)
        std::memcpy(outData, values.data(), size);
    return size;
}

// Writes exactly sizeof(T) bytes, so the type passed in decides the width the host sees. memcpy
// makes no demand on the alignment of outData.
template <class T> void CopyValue(const T& value, void* outData)
{
    if (outData)
        std::memcpy(outData, &value, sizeof value);
}

} // namespace

std::string FourCharText(UInt32 code)
{
    // Starts as four dots, so the loop only has to overwrite the printable positions; the code 1
    // comes out as "....".
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        // Takes the highest byte first, which is the order in which a multi-character literal is
        // written: for 'inpt', i = 0 shifts by 24 and gives 'i'.
        const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F)
            text[static_cast<size_t>(i)] = c;
    }
    return text;
}

std::string GetPropertyName(AudioObjectPropertySelector selector)
{
    const auto& names = PropertyNames();
    const auto it = names.find(selector);
    return it != names.end() ? it->second : FourCharText(selector);
}

// Publishes the class, base class and owner as global properties straight away, so each object can
// answer these three before a derived constructor adds its own. The UInt32 braces fix the type of
// the stored value.
CObjectInterface::CObjectInterface(AudioObjectID objectID, AudioClassID classID, AudioClassID baseClassID,
                                   AudioObjectID ownerID, AudioServerPlugInHostRef host)
    : m_ObjectID(objectID), m_ClassID(classID), m_BaseClassID(baseClassID), m_OwnerID(ownerID), m_Host(host)
{
    SetProperty('clas', Property(UInt32{classID}, false));
    SetProperty('bcls', Property(UInt32{baseClassID}, false));
    SetProperty('stdv', Property(UInt32{ownerID}, false));
}

CObjectInterface::~CObjectInterface() = default;

// Only sets a flag. The property calls here do not consult it and answer the same way before and
// after activation.
void CObjectInterface::Activate()
{
    m_Active = true;
}

void CObjectInterface::Deactivate()
{
    m_Active = false;
}

AudioObjectID CObjectInterface::GetOwnerID() const
{
    return m_OwnerID;
}

AudioObjectID CObjectInterface::NextObjectID()
{
    // fetch_add returns the value before the increment, so the first call gets 1 and leaves 2.
    // Being atomic, it gives two threads different ids without a lock.
    return s_object_id.fetch_add(1);
}

const CObjectInterface::PropertyMap& CObjectInterface::MapFor(AudioObjectPropertyScope scope) const
{
    if (scope == kAudioObjectPropertyScopeInput)
        return m_InputProperties;
    if (scope == kAudioObjectPropertyScopeOutput)
        return m_OutputProperties;
    // Every other scope lands here, the wildcard included. There is no fallback between maps: a
    // selector stored only for input is not found through the global scope.
    return m_GlobalProperties;
}

CObjectInterface::PropertyMap& CObjectInterface::MapFor(AudioObjectPropertyScope scope)
{
    // Reuses the const overload so that the choice of map is written once. Casting const away is
    // allowed because this object is not const here.
    return const_cast<PropertyMap&>(static_cast<const CObjectInterface*>(this)->MapFor(scope));
}

// Takes no lock itself, because its callers already hold m_PropertiesLock, shared for queries and
// exclusive for SetPropertyData; locking again here could deadlock. Returns null for an unknown
// selector.
SPropertyPtr CObjectInterface::Find(const AudioObjectPropertyAddress& address) const
{
    const PropertyMap& map = MapFor(address.mScope);
    const auto it = map.find(address.mSelector);
    return it != map.end() ? it->second : nullptr;
}

void CObjectInterface::SetProperty(AudioObjectPropertySelector selector, SPropertyPtr value,
                                   AudioObjectPropertyScope scope)
{
    // Exclusive, since operator[] may insert a node while other threads would be searching the
    // same map.
    utils::CAutoLock lock(m_PropertiesLock);
    MapFor(scope)[selector] = std::move(value);
}

AudioObjectPropertyAddress CObjectInterface::Address(AudioObjectPropertySelector selector,
                                                     AudioObjectPropertyScope scope)
{
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

void CObjectInterface::PropertiesChanged(UInt32 count, const AudioObjectPropertyAddress* addresses) const
{
    // The host is loaded once into a local, so the null test and the call use the same pointer
    // even if SetHost runs in between. No lock is taken here; a caller should not hold the
    // properties lock either, because a host that reads the property back during the call would
    // block on it.
    if (AudioServerPlugInHostRef host = Host(); host && host->PropertiesChanged)
        host->PropertiesChanged(host, m_ObjectID, count, addresses);
}

bool CObjectInterface::HasProperty(const AudioObjectPropertyAddress& address) const
{
    utils::CAutoLockShared lock(m_PropertiesLock);
    if (Find(address))
        return true;
    // An absent property is logged as an error even when the host is merely probing for it, so
    // this line alone does not mean that a request failed.
    LOG_ERROR("kAudioHardwareUnknownPropertyError %s", GetPropertyName(address.mSelector).c_str());
    return false;
}

OSStatus CObjectInterface::IsPropertySettable(const AudioObjectPropertyAddress& address,
                                              Boolean* outIsSettable) const
{
    utils::CAutoLockShared lock(m_PropertiesLock);
    if (SPropertyPtr value = Find(address)) {
        *outIsSettable = value->IsSettable();
        return kAudioHardwareNoError;
    }
    LOG_ERROR("kAudioHardwareUnknownPropertyError %s %s", GetPropertyName(address.mSelector).c_str(),
              FourCharText(address.mScope).c_str());
    return kAudioHardwareUnknownPropertyError;
}

// The qualifier is ignored. GetPropertyData tests against the same DataSize(), so a buffer of the
// size reported here passes its check as long as the value has not been replaced by a larger one.
OSStatus CObjectInterface::GetPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32, const void*,
                                               UInt32* outSize) const
{
    utils::CAutoLockShared lock(m_PropertiesLock);
    if (SPropertyPtr value = Find(address)) {
        *outSize = value->DataSize();
        return kAudioHardwareNoError;
    }
    LOG_ERROR("kAudioHardwareUnknownPropertyError %s %s", GetPropertyName(address.mSelector).c_str(),
              FourCharText(address.mScope).c_str());
    return kAudioHardwareUnknownPropertyError;
}

OSStatus CObjectInterface::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32, const void*,
                                           UInt32 inSize, UInt32& outSize, void* outData) const
{
    // Held until the copy is finished, so a concurrent write cannot change the value halfway
    // through.
    utils::CAutoLockShared lock(m_PropertiesLock);
    const SPropertyPtr value = Find(address);
    // A missing property and a buffer that is too small return the same error; the log tells them
    // apart, with count(0) for missing and count(1) for too small. The size is tested even when
    // outData is null.
    if (!value || value->DataSize() > inSize) {
        LOG_ERROR("kAudioHardwareUnknownPropertyError %s count(%ld) size %d",
                  GetPropertyName(address.mSelector).c_str(), value ? 1L : 0L, static_cast<int>(inSize));
        return kAudioHardwareUnknownPropertyError;
    }
    const SProperty& v = *value;
    switch (v.Type()) {
    case SProperty::eUInt32:
        CopyValue(v.GetUInt32(), outData);
        outSize = v.DataSize();
        break;
    case SProperty::eFloat64:
        CopyValue(v.GetFloat64(), outData);
        outSize = v.DataSize();
        break;
    case SProperty::ePidT:
        CopyValue(static_cast<SInt32>(v.GetPid()), outData);
        outSize = v.DataSize();
        break;
    case SProperty::eString:
    case SProperty::eWString:
        // The string is created only when there is somewhere to put it, as otherwise nobody could
        // release it. By the Create rule the receiver owns the new reference. Both string kinds
        // pass through UTF-8.
        if (outData) {
            const std::string text =
                v.Type() == SProperty::eString ? v.GetString() : Utf8FromWide(v.GetWString());
            CopyValue(CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8), outData);
        }
        outSize = v.DataSize();
        break;
    case SProperty::eUInt32Vector:
        outSize = CopyVector(v.GetUInt32Vector(), outData);
        break;
    case SProperty::eObjectVector:
        // The host knows objects by number only, so ids are copied and not the pointers in the
        // vector. The cast relies on Type() having reported eObjectVector.
        outSize = CopyVector(static_cast<const SPropertyObjectVector&>(v).ObjectIDs(), outData);
        break;
    case SProperty::eFloat64Vector:
        outSize = CopyVector(v.GetFloat64Vector(), outData);
        break;
    case SProperty::eAudioValueRange:
        outSize = CopyVector(v.GetAudioValueRangeVector(), outData);
        break;
    case SProperty::eClock:
        if (outData) {
            const void* ref = v.GetClock();
            // Tested first because CFRetain must not be given null. On this path outSize is left
            // unchanged.
            if (!ref)
                return kAudioHardwareUnspecifiedError;
            // The extra retain gives the receiver a reference of its own to release, while the
            // stored value keeps its own.
            CopyValue(CFRetain(ref), outData);
        }
        outSize = 8;
        break;
    case SProperty::eBoolean:
        // One byte, the same width SetPropertyData accepts for this type.
        if (outData)
            *static_cast<unsigned char*>(outData) = v.GetBoolean();
        outSize = 1;
        break;
    case SProperty::eAudioChannelLayout:
        CopyValue(v.GetAudioChannelLayout(), outData);
        outSize = 52;
        break;
    case SProperty::eAudioStreamDescBasic:
        CopyValue(v.GetAudioStreamDescBasic(), outData);
        outSize = v.DataSize();
        break;
    case SProperty::eAudioStreamDescRangedVector:
        // Limited by inSize as well, so the copy ends on a whole entry and outSize reports what
        // was really written.
        outSize = CopyWholeEntries(v.GetAudioStreamDescRangedVector(), inSize, outData);
        break;
    case SProperty::eAudioServerPlugInCustomPropertyList:
        outSize = CopyWholeEntries(v.GetAudioServerPlugInCustomPropertyVector(), inSize, outData);
        break;
    default: // video formats, addresses and the other stream description kinds are not published
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus CObjectInterface::SetPropertyData(const AudioObjectPropertyAddress& address, UInt32, const void*,
                                           UInt32 dataSize, const void* data)
{
    // Exclusive because the value is changed in place, and readers copy from that same value under
    // the shared lock.
    utils::CAutoLock lock(m_PropertiesLock);
    const SPropertyPtr value = Find(address);
    if (!value || !value->IsSettable() || value->Type() == SProperty::eVideoFormat)
        return kAudioHardwareUnknownPropertyError;
    SProperty& v = *value;
    // Stays false for null data, a type without a branch below, a size that does not match the
    // type, or a value SetValue turns down. All four end in the same log line and error: 4 bytes
    // for an eFloat64 are refused, not converted.
    bool stored = false;
    if (data) {
        if (v.Type() == SProperty::eUInt32 && dataSize == 4) {
            UInt32 x;
            // Copied through a local because the host's pointer need not be aligned for the type.
            std::memcpy(&x, data, 4);
            stored = v.SetValue(x);
        } else if (v.Type() == SProperty::eFloat64 && dataSize == 8) {
            double x;
            std::memcpy(&x, data, 8);
            stored = v.SetValue(x);
        } else if (v.Type() == SProperty::ePidT && dataSize == 4) {
            SInt32 x;
            std::memcpy(&x, data, 4);
            stored = v.SetValue(static_cast<int>(x));
        } else if (v.Type() == SProperty::eAddress && dataSize == 12) {
            // Selector, scope and element are three 4-byte fields, hence the 12 bytes.
            CMIOObjectPropertyAddress x;
            std::memcpy(&x, data, 12);
            stored = v.SetValue(x);
        } else if (v.Type() == SProperty::eBoolean && dataSize == 1) {
            stored = v.SetValue(*static_cast<const unsigned char*>(data));
        }
    }
    // Success is reported to the caller only; PropertiesChanged is not called from here.
    if (stored)
        return kAudioHardwareNoError;
    LOG_ERROR("CObjectInterface::%s kAudioHardwareUnknownPropertyError %s property Type_%s",
              "SetPropertyData", GetPropertyName(address.mSelector).c_str(), v.GetType().c_str());
    return kAudioHardwareUnknownPropertyError;
}

// Reads the owner's id while initialising the base, so the owner's own CObjectInterface part must
// already be constructed. Passing an owner does not enter this object among its children: the
// owner still has to call AddChild, or FindObject will not reach it.
CObject::CObject(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
                 AudioClassID classID, CObject* owner, AudioClassID baseClassID)
    : CObjectInterface(objectID, classID, baseClassID,
                       owner ? owner->GetObjectID() : kAudioObjectPlugInObject, host),
      m_Owner(owner), m_Driver(driver)
{
}

AudioObjectID CObject::GetOwnerID() const
{
    // Asks the owner on each call through a plain pointer, so the owner has to outlive this
    // object. Without an owner the answer is kAudioObjectUnknown.
    return m_Owner ? m_Owner->GetObjectID() : kAudioObjectUnknown;
}

// Recurses through the children and stops at the first match. For an object 2 with children 3 and
// 4, a search for 4 tests 2, then 3 and everything below it, then 4. No lock is taken, which holds
// only while the child lists stay fixed once the tree is built.
CObject* CObject::FindObject(AudioObjectID objectID)
{
    if (GetObjectID() == objectID)
        return this;
    for (CObject* child : m_Children)
        if (CObject* found = child->FindObject(objectID))
            return found;
    // Neither this object nor anything below it has the id; the caller in the loop above then goes
    // on to the next sibling.
    return nullptr;
}

// AddChild changes only the vector, so this has to run after the last child is added for 'ownd' to
// list them all. The host is not told.
void CObject::UpdateChilds()
{
    // A new value rather than a change of the old one: the value may be in use elsewhere.
    SetProperty('ownd', Property(m_Children, true));
}

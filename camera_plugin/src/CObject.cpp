/*
 * Answers property calls from maps of immutable values and keeps the tree of objects that the host
 * addresses by id. A read picks a map by scope, takes a shared pointer to the value under the
 * property lock and then works on that snapshot with the lock released. A write copies the value,
 * changes the copy and swaps it into the map, after which CObject tells the host. Objects join the
 * tree in the constructor, which also rebuilds the owner's owned-objects property, so the list the
 * host reads and the one FindObject walks share one source.
 */
#include "CObject.h"
#include "PluginLog.h"

#include <CoreMedia/CMFormatDescription.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A scope that is neither of these two, including the wildcard, is served from the global map.
constexpr CMIOObjectPropertyScope kInput = 0x696e7074, kOutput = 0x6f757470;
constexpr CMIOObjectPropertySelector kDefault = 0x64666c74; // 'dflt'

// Format descriptions have no type function of their own here: compare with one made once.
CFTypeID FormatDescriptionTypeID()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // the probe object is made a single time per process.
    static const CFTypeID id = [] {
        CMVideoFormatDescriptionRef d = nullptr;
        // The codec and the 2 by 2 size have no meaning here: the description lives just long
        // enough to give its type id.
        CMVideoFormatDescriptionCreate(nullptr, 0x34323066, 2, 2, nullptr, &d);
        const CFTypeID t = d ? CFGetTypeID(d) : 0;
        if (d)
            CFRelease(d);
        return t;
    }();
    return id;
}

// Copies bytes instead of assigning through a cast, because the caller's buffer is untyped and
// promises no alignment. The size written is that of T, so calls whose expression might have
// another type name T themselves.
template <class T> void Put(void* data, const T& v)
{
    std::memcpy(data, &v, sizeof v);
}

} // namespace

// SetProperty and GetProperty call this with m_PropertiesMutex held, because the returned
// reference leads into the guarded maps.
CObjectInterface::Map& CObjectInterface::MapFor(CMIOObjectPropertyScope scope)
{
    return scope == kInput ? m_Input : scope == kOutput ? m_Output : m_Global;
}

const CObjectInterface::Map& CObjectInterface::MapFor(CMIOObjectPropertyScope scope) const
{
    return scope == kInput ? m_Input : scope == kOutput ? m_Output : m_Global;
}

void CObjectInterface::SetProperty(CMIOObjectPropertySelector selector,
                                   std::shared_ptr<const SProperty> value, CMIOObjectPropertyScope scope)
{
    std::lock_guard<std::mutex> lock(m_PropertiesMutex);
    // Swaps the pointer and leaves the old value as it was, so a reader that fetched it earlier
    // finishes with a consistent copy. The host is not told here; callers that need that use
    // PropertyChanged or CObject::SetPropertyData.
    MapFor(scope)[selector] = std::move(value);
}

// Null when the selector is not in the map of that scope. There is no fallback from input or
// output to global, so a property wanted in two scopes has to be set twice.
std::shared_ptr<const SProperty> CObjectInterface::GetProperty(CMIOObjectPropertySelector selector,
                                                               CMIOObjectPropertyScope scope) const
{
    std::lock_guard<std::mutex> lock(m_PropertiesMutex);
    const Map& m = MapFor(scope);
    auto it = m.find(selector);
    return it == m.end() ? nullptr : it->second;
}

CMIOObjectPropertyAddress CObjectInterface::Address(CMIOObjectPropertySelector selector,
                                                    CMIOObjectPropertyScope scope,
                                                    CMIOObjectPropertyElement element)
{
    return CMIOObjectPropertyAddress{selector, scope, element};
}

void CObjectInterface::Show() const
{
    std::printf("Object(id(%u) class%u)\n", GetObjectID(), m_Class);
    std::fflush(stdout);
}

bool CObjectInterface::HasProperty(const CMIOObjectPropertyAddress& a) const
{
    if (GetProperty(a.mSelector, a.mScope))
        return true;
    LOG_ERROR("[%d] kCMIOHardwareUnknownPropertyError %s scope %s", GetObjectID(),
              GetPropertyName(a.mSelector).c_str(), GetScopeName(a.mScope).c_str());
    return false;
}

OSStatus CObjectInterface::IsPropertySettable(const CMIOObjectPropertyAddress& a, Boolean* settable) const
{
    std::shared_ptr<const SProperty> p = GetProperty(a.mSelector, a.mScope);
    // A null result pointer is answered with the same error as a missing property.
    if (!p || !settable) {
        LOG_ERROR("[%d] kCMIOHardwareUnknownPropertyError %s", GetObjectID(),
                  GetPropertyName(a.mSelector).c_str());
        return kCMIOHardwareUnknownPropertyError;
    }
    *settable = p->settable;
    return kCMIOHardwareNoError;
}

// The qualifier is ignored, so a class filter does not shrink this size. GetPropertyData may then
// write fewer ids and reports the smaller size in `used`.
OSStatus CObjectInterface::GetPropertyDataSize(const CMIOObjectPropertyAddress& a, UInt32, const void*,
                                               UInt32* size) const
{
    std::shared_ptr<const SProperty> p = GetProperty(a.mSelector, a.mScope);
    if (!p || !size) {
        LOG_ERROR("[%d] kCMIOHardwareUnknownPropertyError %s", GetObjectID(),
                  GetPropertyName(a.mSelector).c_str());
        return kCMIOHardwareUnknownPropertyError;
    }
    *size = p->DataSize();
    return kCMIOHardwareNoError;
}

// The buffer must hold the whole value, since nothing is cut to fit. Strings, format descriptions,
// arrays and clocks are handed out with a reference that the caller has to release.
OSStatus CObjectInterface::GetPropertyData(const CMIOObjectPropertyAddress& a, UInt32 qualifierSize,
                                           const void* qualifier, UInt32 size, UInt32* used, void* data) const
{
    // Called for the error it logs on a miss; its result is dropped and the lookup that follows
    // decides.
    HasProperty(a);
    std::shared_ptr<const SProperty> p = GetProperty(a.mSelector, a.mScope);
    UInt32 ignored = 0;
    if (!used)
        used = &ignored;
    if (!p || !data || size < p->DataSize()) {
        LOG_ERROR("kCMIOHardwareUnknownPropertyError %s count(%ld) size %d, scope %d, obj-class(%d) ",
                  GetPropertyName(a.mSelector).c_str(), p ? 1L : 0L, size, a.mScope, m_Class);
        return kCMIOHardwareUnknownPropertyError;
    }
    if (qualifierSize)
        LOG_YELLOW("\n%s, id: %d type: %d, qualifierDataSize: %d", GetPropertyName(a.mSelector).c_str(),
                   GetObjectID(), p->type, qualifierSize);
    *used = p->DataSize();
    switch (p->type) {
    case SProperty::eUInt32:
        // The default flag reads as 0 outside the input scope whatever is stored: a device that
        // holds 1 in both maps answers 1 for input and 0 for global.
        Put<UInt32>(data, a.mSelector == kDefault && a.mScope != kInput ? 0 : p->u32);
        break;
    case SProperty::eFloat64:
        Put(data, p->f64);
        break;
    case SProperty::ePidT:
        Put<int32_t>(data, p->pid);
        break;
    case SProperty::eString:
        Put(data, CFStringCreateWithCString(nullptr, p->text.c_str(), kCFStringEncodingUTF8));
        break;
    case SProperty::eWString: {
        std::string utf8;
        for (char32_t c : p->wide) { // UTF-32 to UTF-8
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else if (c < 0x800) {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                // Three-byte example: U+20AC gives 0xE0|0x2 = E2, then 0x80|0x02 = 82, then
                // 0x80|0x2C = AC.
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (c >> 18));
                utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        Put(data, CFStringCreateWithCString(nullptr, utf8.c_str(), kCFStringEncodingUTF8));
        break;
    }
    case SProperty::eObjectVector: {
        // The qualifier is a list of 4-byte class ids, and an object passes if its class equals
        // one of them. Fewer than 4 bytes means no filter, and a remainder is cut off: 10 bytes
        // give two ids.
        const bool filter = a.mSelector == kCMIOObjectPropertyOwnedObjects && qualifier && qualifierSize >= 4;
        std::vector<CMIOClassID> classes;
        if (filter) {
            classes.resize(qualifierSize / 4);
            std::memcpy(classes.data(), qualifier, classes.size() * 4);
        }
        UInt32 n = 0;
        auto* out = static_cast<CMIOObjectID*>(data);
        for (CObjectInterface* o : p->objects) {
            if (!o) {
                LOG_INFO("NULL OBJECT");
                continue;
            }
            if (filter && std::find(classes.begin(), classes.end(), o->GetClass()) == classes.end())
                continue;
            const CMIOObjectID id = o->GetObjectID();
            // n counts ids written, not list positions, so skipped objects leave no gap. With
            // three objects and the middle one filtered out, the ids land in slots 0 and 1 and
            // `used` becomes 8.
            std::memcpy(out + n++, &id, sizeof id);
        }
        *used = 4 * n;
        break;
    }
    case SProperty::eVideoFormat: {
        const SVideoResolution r = CVideoResolution::forType(p->format.resolution);
        CMVideoFormatDescriptionRef d = nullptr;
        const OSStatus status =
            CMVideoFormatDescriptionCreate(nullptr, p->format.codec, r.width, r.height, nullptr, &d);
        if (status != noErr)
            return status;
        Put(data, d);
        break;
    }
    case SProperty::eVideoFormats: {
        // The array holds its own references to the descriptions; the caller owns the array.
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (const SVideoFormat& f : p->formats) {
            const SVideoResolution r = CVideoResolution::forType(f.resolution);
            CMVideoFormatDescriptionRef d = nullptr;
            // A format whose description cannot be made is left out, so the array can be shorter
            // than the stored list.
            if (CMVideoFormatDescriptionCreate(nullptr, f.codec, r.width, r.height, nullptr, &d) == noErr &&
                d) {
                CFArrayAppendValue(array, d);
                CFRelease(d);
            }
        }
        Put<CFArrayRef>(data, array);
        break;
    }
    case SProperty::eFloat64Vector:
        std::memcpy(data, p->floats.data(), p->floats.size() * 8);
        break;
    case SProperty::eAudioValueRange: {
        auto* out = static_cast<Float64*>(data);
        for (size_t i = 0; i < p->ranges.size(); ++i) {
            // Flattens the pairs into consecutive doubles, lower index first: range 1 fills slots
            // 2 and 3.
            out[2 * i] = p->ranges[i].first;
            out[2 * i + 1] = p->ranges[i].second;
        }
        break;
    }
    case SProperty::eClock:
        // The extra retain gives the caller a reference of its own, independent of the stored
        // property; without a clock a null pointer is written.
        Put(data, p->clock ? CFRetain(p->clock) : nullptr);
        break;
    // Addresses can be written through SetPropertyData but are not read back.
    case SProperty::eAddress:
        *used = 0;
        return kCMIOHardwareUnknownPropertyError;
    case SProperty::eBoolean:
        *static_cast<UInt8*>(data) = p->boolean;
        break;
    }
    return kCMIOHardwareNoError;
}

OSStatus CObjectInterface::SetPropertyData(const CMIOObjectPropertyAddress& a, UInt32, const void*,
                                           UInt32 size, const void* data)
{
    std::shared_ptr<const SProperty> p = GetProperty(a.mSelector, a.mScope);
    if (!p || !p->settable)
        return kCMIOHardwareUnknownPropertyError;
    // The stored value is const and may be in use by readers, so the change goes into a copy that
    // replaces it once the input has been accepted.
    auto next = std::make_shared<SProperty>(*p);
    bool ok = data != nullptr;
    switch (p->type) {
    case SProperty::eUInt32:
        // The size test stands before the copy in the && chain, so a wrong size leaves `next`
        // untouched and ends in the error below.
        ok = ok && size == 4 && (std::memcpy(&next->u32, data, 4), true);
        break;
    case SProperty::eFloat64:
        ok = ok && size == 8 && (std::memcpy(&next->f64, data, 8), true);
        break;
    case SProperty::ePidT:
        ok = ok && size == 4 && (std::memcpy(&next->pid, data, 4), true);
        break;
    case SProperty::eAddress:
        ok = ok && size == 12 && (std::memcpy(&next->address, data, 12), true);
        break;
    case SProperty::eBoolean:
        // The comma makes the result true whatever byte was assigned; without it, writing 0 would
        // count as a failure.
        ok = ok && size == 1 && (next->boolean = *static_cast<const UInt8*>(data), true);
        break;
    case SProperty::eVideoFormat: {
        CMFormatDescriptionRef d = nullptr;
        if (ok && size == sizeof d)
            std::memcpy(&d, data, sizeof d);
        // d stays null unless the size was that of a pointer, and other Core Foundation types are
        // turned away before the video calls read it.
        ok = d && CFGetTypeID(d) == FormatDescriptionTypeID();
        if (ok) {
            const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(d);
            // Codec and dimensions are read out here, so no reference to the caller's description
            // is kept.
            next->format.codec = CMFormatDescriptionGetMediaSubType(d);
            next->format.resolution = CVideoResolution::TypeForResolution(dims.width, dims.height);
            LOG_INFO("%dx%d", dims.width, dims.height);
        }
        break;
    }
    // Strings, clocks and vectors end here, so the owned-objects list refuses writes although it
    // is created as settable.
    default:
        ok = false;
    }
    if (!ok) {
        LOG_ERROR("CObjectInterface::%s kCMIOHardwareUnknownPropertyError %s property Type_%s",
                  "SetPropertyData", GetPropertyName(a.mSelector).c_str(), p->TypeName());
        return kCMIOHardwareUnknownPropertyError;
    }
    SetProperty(a.mSelector, std::move(next), a.mScope);
    return kCMIOHardwareNoError;
}

// The owner stores a plain pointer to this object and nothing in this class takes it out again, so
// a child has to live as long as its owner's tree is searched.
CObject::CObject(CMIOHardwarePlugInRef plugIn, CObject* owner) : m_Owner(owner), m_PlugIn(plugIn)
{
    SetProperty(kCMIOObjectPropertyOwnedObjects, SProperty::NewObjectVector({}, true));
    SetProperty(0x6c697361 /* 'lisa' */, SProperty::NewAddress(Address(0), true));
    SetProperty(0x6c697372 /* 'lisr' */, SProperty::NewAddress(Address(0), true));
    SetProperty(kCMIOObjectPropertyManufacturer, SProperty::NewString("Pyxa Inc.", false));
    if (owner) {
        {
            // The lock ends with this block because UpdateChilds takes the same non-recursive
            // mutex and would deadlock.
            std::lock_guard<std::mutex> lock(owner->m_ChildrenMutex);
            owner->m_Children.push_back(this);
        }
        owner->UpdateChilds();
    }
}

CObject::CObject(CObject* owner) : CObject(owner ? owner->m_PlugIn : nullptr, owner) {}

// Copies the list under the children lock and publishes it afterwards, so the two locks are not
// nested. The settable flag carries over from the previous value.
void CObject::UpdateChilds()
{
    std::vector<CObjectInterface*> children;
    {
        std::lock_guard<std::mutex> lock(m_ChildrenMutex);
        children.assign(m_Children.begin(), m_Children.end());
    }
    std::shared_ptr<const SProperty> old = GetProperty(kCMIOObjectPropertyOwnedObjects);
    SetProperty(kCMIOObjectPropertyOwnedObjects,
                SProperty::NewObjectVector(std::move(children), old ? old->settable : true));
}

// Searches depth first. The unknown id matches nothing, or it would find objects that have no id
// from the host yet. The children are copied so that the lock is not held during the recursion.
CObject* CObject::FindObject(CMIOObjectID id)
{
    if (id != kCMIOObjectUnknown && GetObjectID() == id)
        return this;
    std::vector<CObject*> children;
    {
        std::lock_guard<std::mutex> lock(m_ChildrenMutex);
        children = m_Children;
    }
    for (CObject* c : children)
        if (CObject* found = c->FindObject(id))
            return found;
    return nullptr;
}

// The base class refuses both creation and registration; types with a counterpart in the host,
// such as CDevice, override them.
OSStatus CObject::CreateObject()
{
    return kCMIOHardwareUnspecifiedError;
}

OSStatus CObject::RegisterObject(bool)
{
    return kCMIOHardwareUnspecifiedError;
}

void CObject::PropertiesChanged(UInt32 count, const CMIOObjectPropertyAddress* addresses)
{
    // Changes made before the host has assigned an id are not announced, since there is no object
    // to name.
    if (m_PlugIn && GetObjectID() != kCMIOObjectUnknown)
        CMIOObjectPropertiesChanged(m_PlugIn, GetObjectID(), count, addresses);
}

void CObject::PropertyChanged(CMIOObjectPropertySelector selector, CMIOObjectPropertyScope scope)
{
    const CMIOObjectPropertyAddress a = Address(selector, scope);
    PropertiesChanged(1, &a);
}

OSStatus CObject::SetPropertyData(const CMIOObjectPropertyAddress& a, UInt32 qualifierSize,
                                  const void* qualifier, UInt32 size, const void* data)
{
    const OSStatus status = CObjectInterface::SetPropertyData(a, qualifierSize, qualifier, size, data);
    // Announces accepted writes, after the property lock has been released, so a listener may read
    // the property at once.
    if (status == kCMIOHardwareNoError)
        PropertiesChanged(1, &a);
    return status;
}

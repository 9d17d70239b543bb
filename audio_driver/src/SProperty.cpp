/*
 * Gives property values their type names and builds them from plain C++ values. Each Property
 * overload creates the one class that stores its argument type, so the static type at the call
 * decides the kind. Object lists get extra work: their IDs are read from the objects when the list
 * is set and kept beside the pointers.
 */
#include "SProperty.h"

#include "CObjectInterface.h"

namespace {
// Indexed by EPropertyType, so the order must match the enum: eClock is 11 and entry 11 is
// "Clock". A kind added in one place must be added at the same position in the other.
const char* const kTypeNames[] = {
    "UInt32",
    "Float64",
    "PidT",
    "String",
    "WString",
    "UInt32Vector",
    "ObjectVector",
    "VideoFormat",
    "VideoFormats",
    "Float64Vector",
    "AudioValueRange",
    "Clock",
    "Address",
    "Boolean",
    "AudioChannelLayout",
    "AudioStreamDescBasic",
    "AudioStreamDescRanged",
    "AudioStreamDescBasicVector",
    "AudioStreamDescRangedVector",
    "AudioServerPlugInCustomPropertyList",
};

// Gives one ID per pointer in the same order; a null pointer becomes kAudioObjectUnknown, so
// positions still agree. The objects must be alive during this call, as it asks each for its ID.
std::vector<AudioObjectID> IdsOf(const std::vector<CObject*>& objects)
{
    std::vector<AudioObjectID> ids;
    ids.reserve(objects.size());
    for (CObject* o : objects)
        ids.push_back(o ? o->GetObjectID() : kAudioObjectUnknown);
    return ids;
}
} // namespace

std::string SProperty::GetType() const
{
    const size_t index = m_Type;
    // With 20 names the last valid index is 19; a larger tag gives an empty string and does not
    // read past the table.
    return index < sizeof kTypeNames / sizeof kTypeNames[0] ? kTypeNames[index] : std::string();
}

SPropertyObjectVector::SPropertyObjectVector(const std::vector<CObject*>& objects, bool settable)
    : SProperty(eObjectVector, settable), m_Objects(objects), m_Ids(IdsOf(objects))
{
}

// Pointers and IDs are replaced together, because DataSize and ObjectIDs work from the IDs while
// GetObjectVector returns the pointers.
bool SPropertyObjectVector::SetValue(const std::vector<CObject*>& objects)
{
    m_Objects = objects;
    m_Ids = IdsOf(objects);
    return true;
}

SPropertyPtr Property(UInt32 value, bool settable)
{
    return std::make_shared<SPropertyUint32>(value, settable);
}
SPropertyPtr Property(double value, bool settable)
{
    return std::make_shared<SPropertyFloat64>(value, settable);
}
// A plain integer literal lands here and makes a PidT, whose GetUInt32 answers 0. Write 1u or a
// UInt32 variable to get a UInt32 property.
SPropertyPtr Property(int value, bool settable)
{
    return std::make_shared<SPropertyPidT>(value, settable);
}
SPropertyPtr Property(const std::string& value, bool settable)
{
    return std::make_shared<SPropertyString>(value, settable);
}
SPropertyPtr Property(const std::wstring& value, bool settable)
{
    return std::make_shared<SPropertyWString>(value, settable);
}
SPropertyPtr Property(const std::vector<UInt32>& value, bool settable)
{
    return std::make_shared<SPropertyUInt32Vector>(value, settable);
}
SPropertyPtr Property(const std::vector<CObject*>& value, bool settable)
{
    return std::make_shared<SPropertyObjectVector>(value, settable);
}
SPropertyPtr Property(const SVideoFormat& value, bool settable)
{
    return std::make_shared<SPropertyVideoFormat>(value, settable);
}
SPropertyPtr Property(const std::vector<SVideoFormat>& value, bool settable)
{
    return std::make_shared<SPropertyVideoFormats>(value, settable);
}
SPropertyPtr Property(const std::vector<Float64>& value, bool settable)
{
    return std::make_shared<SPropertyFloat64Vector>(value, settable);
}
SPropertyPtr Property(const std::vector<AudioValueRange>& value, bool settable)
{
    return std::make_shared<SPropertyAudioValueRangeVector>(value, settable);
}
// Object pointers of other types convert to const void* and end up here too. Just the pointer is
// stored.
SPropertyPtr Property(const void* value, bool settable)
{
    return std::make_shared<SPropertyClock>(value, settable);
}
SPropertyPtr Property(CMIOObjectPropertyAddress value, bool settable)
{
    return std::make_shared<SPropertyAddress>(value, settable);
}
// Pass a real unsigned char or Boolean: a C++ bool is promoted to int and would select the PidT
// overload.
SPropertyPtr Property(unsigned char value, bool settable)
{
    return std::make_shared<SPropertyBoolean>(value, settable);
}
SPropertyPtr Property(SChannelLayout value, bool settable)
{
    return std::make_shared<SPropertyAudioChannelLayout>(value, settable);
}
SPropertyPtr Property(AudioStreamBasicDescription value, bool settable)
{
    return std::make_shared<SPropertyAudioStreamDescBasic>(value, settable);
}
SPropertyPtr Property(AudioStreamRangedDescription value, bool settable)
{
    return std::make_shared<SPropertyAudioStreamDescRanged>(value, settable);
}
SPropertyPtr Property(const std::vector<AudioStreamBasicDescription>& value, bool settable)
{
    return std::make_shared<SPropertyAudioStreamDescBasicVector>(value, settable);
}
SPropertyPtr Property(const std::vector<AudioStreamRangedDescription>& value, bool settable)
{
    return std::make_shared<SPropertyAudioStreamDescRangedVector>(value, settable);
}
SPropertyPtr Property(const std::vector<AudioServerPlugInCustomPropertyInfo>& value, bool settable)
{
    return std::make_shared<SPropertyCustomPropertyInfoVector>(value, settable);
}

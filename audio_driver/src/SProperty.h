/*
 * Puts values of many types behind one base class, so that a store can hold them side by side and
 * ask for size, kind or value through the same pointer type. The base answers each getter with a
 * neutral default and each setter with false, and a concrete class overrides just the pair for its
 * own type. Two macros generate these classes, except the object list, which also has to keep IDs.
 * Overloaded factories pick the class from the argument type and return it in a shared_ptr.
 * Nothing here locks.
 */
#pragma once

// Typed property values of the driver's property stores: a tag, a settable flag and one value.
// Values are made by the Property factories only. A value is read and written under the lock of
// the object whose store holds it.

#include <CoreAudio/AudioServerPlugIn.h>

#include <memory>
#include <string>
#include <vector>

// A forward declaration is enough, since this header handles objects by pointer only; the source
// file includes the full class to read their IDs.
class CObject;

// An audio channel layout with room for exactly two channel descriptions (52 bytes).
struct SChannelLayout
{
    // Same leading fields as the system's AudioChannelLayout, whose trailing array is declared
    // with a single element and so has no room for a stereo pair.
    AudioChannelLayoutTag mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[2];
};
// Three 4-byte fields plus two descriptions of 20 bytes: 12 + 40 = 52. SPropertyAudioChannelLayout
// reports this number as a literal, so the two must change together.
static_assert(sizeof(SChannelLayout) == 52, "two-channel layout");

// The camera plug-in's video-format record; the driver only carries the kind.
struct SVideoFormat
{
    // Two 4-byte fields, which is where the size of 8 in SPropertyVideoFormat comes from.
    UInt32 codec;
    UInt32 resolution;
};

// The address as the camera plug-in's stores keep it; the same three fields as an audio address.
struct CMIOObjectPropertyAddress
{
    // A type of its own, so an AudioObjectPropertyAddress does not convert to it and has to be
    // copied field by field.
    UInt32 mSelector;
    UInt32 mScope;
    UInt32 mElement;
};

// Reading through the wrong getter is not an error: it yields that getter's default. A caller who
// must tell a stored 0 from a mismatch has to compare Type() first.
struct SProperty
{
    // The values run from 0 to 19 without gaps and index the name table in SProperty.cpp, so
    // inserting a kind in the middle shifts the names of those after it.
    enum EPropertyType : UInt32
    {
        eUInt32 = 0,
        eFloat64,
        ePidT,
        eString,
        eWString,
        eUInt32Vector,
        eObjectVector,
        eVideoFormat,
        eVideoFormats,
        eFloat64Vector,
        // Used by the class that stores a vector of ranges, despite the singular name; a single
        // range is a vector with one element.
        eAudioValueRange,
        eClock,
        eAddress,
        eBoolean,
        eAudioChannelLayout,
        eAudioStreamDescBasic,
        eAudioStreamDescRanged,
        eAudioStreamDescBasicVector,
        eAudioStreamDescRangedVector,
        eAudioServerPlugInCustomPropertyList,
    };

    SProperty(EPropertyType type, bool settable) : m_Type(type), m_Settable(settable) {}
    virtual ~SProperty() = default;
    // Copying is disabled, so a value cannot be sliced down to its base; users share one instance
    // through SPropertyPtr.
    SProperty(const SProperty&) = delete;
    SProperty& operator=(const SProperty&) = delete;

    EPropertyType Type() const { return m_Type; }
    // SetValue does not look at this flag. Whoever handles a write from outside must test it
    // first, while the driver can still update a read-only value itself.
    bool IsSettable() const { return m_Settable; }
    // The tag's name ("UInt32" ... "AudioServerPlugInCustomPropertyList"), empty past the last.
    std::string GetType() const;

    // The number of bytes the value takes when published, which can differ from what it occupies
    // in memory. The concrete classes replace this 0.
    virtual UInt32 DataSize() const { return 0; }

    // What a value answers for a kind that is not its own.
    virtual UInt32 GetUInt32() const { return 0; }
    virtual Float64 GetFloat64() const { return 0.0; }
    // -1 and not 0, because 0 is a real process ID.
    virtual int GetPid() const { return -1; }
    virtual std::string GetString() const { return {}; }
    virtual std::wstring GetWString() const { return {}; }
    virtual std::vector<UInt32> GetUInt32Vector() const { return {}; }
    virtual std::vector<CObject*> GetObjectVector() const { return {}; }
    virtual SVideoFormat GetVideoFormat() const { return {}; }
    virtual std::vector<SVideoFormat> GetVideoFormats() const { return {}; }
    virtual std::vector<Float64> GetFloat64Vector() const { return {}; }
    virtual std::vector<AudioValueRange> GetAudioValueRangeVector() const { return {}; }
    // Null is also a value a Clock property may hold, so null alone does not show that the kind
    // was wrong.
    virtual const void* GetClock() const { return nullptr; }
    virtual CMIOObjectPropertyAddress GetAddress() const { return {}; }
    virtual unsigned char GetBoolean() const { return 0; }
    virtual SChannelLayout GetAudioChannelLayout() const { return {}; }
    virtual AudioStreamBasicDescription GetAudioStreamDescBasic() const { return {}; }
    virtual AudioStreamRangedDescription GetAudioStreamDescRanged() const { return {}; }
    virtual std::vector<AudioStreamBasicDescription> GetAudioStreamDescBasicVector() const { return {}; }
    virtual std::vector<AudioStreamRangedDescription> GetAudioStreamDescRangedVector() const { return {}; }
    virtual std::vector<AudioServerPlugInCustomPropertyInfo> GetAudioServerPlugInCustomPropertyVector() const
    {
        return {};
    }

    // Each overload refuses its type until a class overrides it, so a false return means the kinds
    // differ and nothing was stored. Overriding one overload hides the others by name, which is
    // why the concrete classes repeat "using SProperty::SetValue".
    virtual bool SetValue(UInt32) { return false; }
    virtual bool SetValue(double) { return false; }
    // Integer literals choose this overload. SetValue(1) on a UInt32 property therefore returns
    // false and leaves the value alone; SetValue(1u) is needed.
    virtual bool SetValue(int) { return false; }
    virtual bool SetValue(const std::string&) { return false; }
    virtual bool SetValue(const std::wstring&) { return false; }
    virtual bool SetValue(const std::vector<UInt32>&) { return false; }
    virtual bool SetValue(const std::vector<CObject*>&) { return false; }
    virtual bool SetValue(const SVideoFormat&) { return false; }
    virtual bool SetValue(const std::vector<SVideoFormat>&) { return false; }
    virtual bool SetValue(const std::vector<Float64>&) { return false; }
    virtual bool SetValue(const std::vector<AudioValueRange>&) { return false; }
    // Pointers resolve here, string literals included, because conversion to void* ranks above
    // building a std::string. Pass text as std::string.
    virtual bool SetValue(const void*) { return false; }
    virtual bool SetValue(const CMIOObjectPropertyAddress&) { return false; }
    // A C++ bool is promoted to int and does not arrive here, so a Boolean property has to be set
    // with an unsigned char.
    virtual bool SetValue(unsigned char) { return false; }
    virtual bool SetValue(const SChannelLayout&) { return false; }
    virtual bool SetValue(const AudioStreamBasicDescription&) { return false; }
    virtual bool SetValue(const AudioStreamRangedDescription&) { return false; }
    virtual bool SetValue(const std::vector<AudioStreamBasicDescription>&) { return false; }
    virtual bool SetValue(const std::vector<AudioStreamRangedDescription>&) { return false; }
    virtual bool SetValue(const std::vector<AudioServerPlugInCustomPropertyInfo>&) { return false; }

private:
    // Kind and settability are fixed at construction. To change either, the store must replace the
    // whole value object; SetValue changes the content only.
    const EPropertyType m_Type;
    const bool m_Settable;
};

using SPropertyPtr = std::shared_ptr<SProperty>;

// One class per kind: the value, its size on the wire, its getter and its setter.
#define PYXA_PROPERTY_CLASS(Class, Tag, ValueType, Getter, SizeExpr)                                         \
    class Class final : public SProperty                                                                     \
    {                                                                                                        \
    public:                                                                                                  \
        Class(ValueType value, bool settable) : SProperty(Tag, settable), m_Value(std::move(value)) {}       \
        UInt32 DataSize() const override { return SizeExpr; }                                                \
        ValueType Getter() const override { return m_Value; }                                                \
        bool SetValue(const ValueType& value) override                                                       \
        {                                                                                                    \
            m_Value = value;                                                                                 \
            return true;                                                                                     \
        }                                                                                                    \
        using SProperty::SetValue;                                                                           \
                                                                                                             \
    private:                                                                                                 \
        ValueType m_Value;                                                                                   \
    }

// Expands inside a generated class's DataSize, where m_Value is that class's vector. "each" is the
// byte size of one element: three Float64 values give 8 * 3 = 24, and an empty vector gives 0.
#define PYXA_VECTOR_SIZE(each) static_cast<UInt32>((each)*m_Value.size())

// The size is 8 whatever the text's length: room for one 64-bit string reference, not for the
// characters. The wide string below does the same.
PYXA_PROPERTY_CLASS(SPropertyString, eString, std::string, GetString, 8);
PYXA_PROPERTY_CLASS(SPropertyWString, eWString, std::wstring, GetWString, 8);
PYXA_PROPERTY_CLASS(SPropertyUInt32Vector, eUInt32Vector, std::vector<UInt32>, GetUInt32Vector,
                    PYXA_VECTOR_SIZE(4));
PYXA_PROPERTY_CLASS(SPropertyVideoFormat, eVideoFormat, SVideoFormat, GetVideoFormat, 8);
PYXA_PROPERTY_CLASS(SPropertyVideoFormats, eVideoFormats, std::vector<SVideoFormat>, GetVideoFormats, 8);
PYXA_PROPERTY_CLASS(SPropertyFloat64Vector, eFloat64Vector, std::vector<Float64>, GetFloat64Vector,
                    PYXA_VECTOR_SIZE(8));
// A range is two Float64 values, a minimum and a maximum, so 16 bytes each; a list of two ranges
// reports 32.
PYXA_PROPERTY_CLASS(SPropertyAudioValueRangeVector, eAudioValueRange, std::vector<AudioValueRange>,
                    GetAudioValueRangeVector, PYXA_VECTOR_SIZE(16));
// Three UInt32 fields of 4 bytes each.
PYXA_PROPERTY_CLASS(SPropertyAddress, eAddress, CMIOObjectPropertyAddress, GetAddress, 12);
PYXA_PROPERTY_CLASS(SPropertyAudioChannelLayout, eAudioChannelLayout, SChannelLayout, GetAudioChannelLayout,
                    52);
// One Float64 sample rate and eight UInt32 fields: 8 + 32 = 40.
PYXA_PROPERTY_CLASS(SPropertyAudioStreamDescBasic, eAudioStreamDescBasic, AudioStreamBasicDescription,
                    GetAudioStreamDescBasic, 40);
// A basic description of 40 bytes followed by a sample-rate range of 16.
PYXA_PROPERTY_CLASS(SPropertyAudioStreamDescRanged, eAudioStreamDescRanged, AudioStreamRangedDescription,
                    GetAudioStreamDescRanged, 56);
// Counts whole basic descriptions, so two formats report 80 bytes; the element size has to stay
// equal to that of the single description above.
PYXA_PROPERTY_CLASS(SPropertyAudioStreamDescBasicVector, eAudioStreamDescBasicVector,
                    std::vector<AudioStreamBasicDescription>, GetAudioStreamDescBasicVector,
                    PYXA_VECTOR_SIZE(40));
PYXA_PROPERTY_CLASS(SPropertyAudioStreamDescRangedVector, eAudioStreamDescRangedVector,
                    std::vector<AudioStreamRangedDescription>, GetAudioStreamDescRangedVector,
                    PYXA_VECTOR_SIZE(56));
// Each entry is three 4-byte fields: the selector, the data type and the qualifier type. Two
// custom properties report 24 bytes.
PYXA_PROPERTY_CLASS(SPropertyCustomPropertyInfoVector, eAudioServerPlugInCustomPropertyList,
                    std::vector<AudioServerPlugInCustomPropertyInfo>,
                    GetAudioServerPlugInCustomPropertyVector, PYXA_VECTOR_SIZE(12));

// Scalars are passed by value.
#define PYXA_SCALAR_PROPERTY_CLASS(Class, Tag, ValueType, Getter, Size)                                      \
    class Class final : public SProperty                                                                     \
    {                                                                                                        \
    public:                                                                                                  \
        Class(ValueType value, bool settable) : SProperty(Tag, settable), m_Value(value) {}                  \
        UInt32 DataSize() const override { return Size; }                                                    \
        ValueType Getter() const override { return m_Value; }                                                \
        bool SetValue(ValueType value) override                                                              \
        {                                                                                                    \
            m_Value = value;                                                                                 \
            return true;                                                                                     \
        }                                                                                                    \
        using SProperty::SetValue;                                                                           \
                                                                                                             \
    private:                                                                                                 \
        ValueType m_Value;                                                                                   \
    }

// The scalar setters need their own macro because an override must repeat the base signature
// exactly: the base takes these types by value, while the other macro declares a const reference.
PYXA_SCALAR_PROPERTY_CLASS(SPropertyUint32, eUInt32, UInt32, GetUInt32, 4);
PYXA_SCALAR_PROPERTY_CLASS(SPropertyFloat64, eFloat64, double, GetFloat64, 8);
PYXA_SCALAR_PROPERTY_CLASS(SPropertyPidT, ePidT, int, GetPid, 4);
// Published as a single byte, unlike the flags that are kept as UInt32 properties and take 4.
PYXA_SCALAR_PROPERTY_CLASS(SPropertyBoolean, eBoolean, unsigned char, GetBoolean, 1);
// The reference is not retained: what it names lives at least as long as the value.
PYXA_SCALAR_PROPERTY_CLASS(SPropertyClock, eClock, const void*, GetClock, 8);

// Objects are listed by pointer and published by id. The ids are taken when the list is set, so
// publishing the list never touches an object, which may be gone by then.
class SPropertyObjectVector final : public SProperty
{
public:
    // Reads the ID of each object right away, so the objects must be alive when the value is made,
    // and must already have their final IDs.
    SPropertyObjectVector(const std::vector<CObject*>& objects, bool settable);
    // Four bytes per AudioObjectID, counted from the stored IDs. Null pointers have an entry as
    // well: three pointers with one null still give 12.
    UInt32 DataSize() const override { return static_cast<UInt32>(4 * m_Ids.size()); }
    // Returns a copy of the raw pointers without keeping the objects alive. Before dereferencing
    // one, the caller must know that the object still exists.
    std::vector<CObject*> GetObjectVector() const override { return m_Objects; }
    // Returns a reference into this value, which the next SetValue may invalidate, so copy the IDs
    // out while the owner's lock is still held. The base class has no such method; a caller needs
    // this concrete type.
    const std::vector<AudioObjectID>& ObjectIDs() const { return m_Ids; }
    bool SetValue(const std::vector<CObject*>& objects) override;
    using SProperty::SetValue;

private:
    // Borrowed pointers: this class never deletes the objects. m_Ids below has the same length and
    // order, so entry i of one belongs to entry i of the other.
    std::vector<CObject*> m_Objects;
    std::vector<AudioObjectID> m_Ids;
};

// Overloads are chosen by the exact argument type, not by what the property is meant to hold, so
// integer arguments deserve an explicit type at the call.
SPropertyPtr Property(UInt32 value, bool settable);
SPropertyPtr Property(double value, bool settable);
SPropertyPtr Property(int value, bool settable);
SPropertyPtr Property(const std::string& value, bool settable);
SPropertyPtr Property(const std::wstring& value, bool settable);
SPropertyPtr Property(const std::vector<UInt32>& value, bool settable);
SPropertyPtr Property(const std::vector<CObject*>& value, bool settable);
SPropertyPtr Property(const SVideoFormat& value, bool settable);
SPropertyPtr Property(const std::vector<SVideoFormat>& value, bool settable);
SPropertyPtr Property(const std::vector<Float64>& value, bool settable);
SPropertyPtr Property(const std::vector<AudioValueRange>& value, bool settable);
SPropertyPtr Property(const void* value, bool settable);
// A literal would otherwise make a Clock value: texts are passed as std::string.
SPropertyPtr Property(const char* value, bool settable) = delete;
SPropertyPtr Property(CMIOObjectPropertyAddress value, bool settable);
// Takes Boolean, which is an unsigned char on this platform.
SPropertyPtr Property(unsigned char value, bool settable);
SPropertyPtr Property(SChannelLayout value, bool settable);
SPropertyPtr Property(AudioStreamBasicDescription value, bool settable);
SPropertyPtr Property(AudioStreamRangedDescription value, bool settable);
SPropertyPtr Property(const std::vector<AudioStreamBasicDescription>& value, bool settable);
SPropertyPtr Property(const std::vector<AudioStreamRangedDescription>& value, bool settable);
SPropertyPtr Property(const std::vector<AudioServerPlugInCustomPropertyInfo>& value, bool settable);

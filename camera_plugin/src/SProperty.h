#pragma once

// Typed property values of the plug-in's objects: a kind, a settable flag and one value. A value
// never changes once made; a change puts a new value in its object's map, so that a reader on
// another thread keeps the value it took.

#include "CVideoResolution.h"

#include <CoreMediaIO/CMIOHardware.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CObjectInterface;

struct SVideoFormat
{
    UInt32 codec = 0;
    VideoResolutionType resolution = VideoResolutionTypeNone;
};

struct SProperty
{
    enum EPropertyType : UInt32
    {
        eUInt32 = 0,
        eFloat64,
        ePidT,
        eString,
        eWString,
        eObjectVector,
        eVideoFormat,
        eVideoFormats,
        eFloat64Vector,
        eAudioValueRange,
        eClock,
        eAddress,
        eBoolean,
    };

    SProperty(EPropertyType type, bool settable) : type(type), settable(settable) {}
    ~SProperty();
    SProperty(const SProperty&);
    SProperty& operator=(const SProperty&) = delete;

    const EPropertyType type;
    const bool settable;

    UInt32 u32 = 0;
    Float64 f64 = 0;
    pid_t pid = -1;
    std::string text;
    std::u32string wide;
    std::vector<CObjectInterface*> objects; // live as long as the object whose map holds them
    SVideoFormat format;
    std::vector<SVideoFormat> formats;
    std::vector<Float64> floats;
    std::vector<std::pair<Float64, Float64>> ranges;
    CFTypeRef clock = nullptr; // retained
    CMIOObjectPropertyAddress address{};
    UInt8 boolean = 0;

    // The size of the value as the property calls carry it.
    UInt32 DataSize() const;
    // "UInt32" ... "Boolean".
    const char* TypeName() const;

    static std::shared_ptr<const SProperty> NewUInt32(::UInt32 v, bool settable);
    static std::shared_ptr<const SProperty> NewFloat64(::Float64 v, bool settable);
    static std::shared_ptr<const SProperty> NewPidT(pid_t v, bool settable);
    static std::shared_ptr<const SProperty> NewString(const std::string& v, bool settable);
    static std::shared_ptr<const SProperty> NewObjectVector(std::vector<CObjectInterface*> v, bool settable);
    static std::shared_ptr<const SProperty> NewVideoFormat(SVideoFormat v, bool settable);
    static std::shared_ptr<const SProperty> NewVideoFormats(std::vector<SVideoFormat> v, bool settable);
    static std::shared_ptr<const SProperty> NewFloat64Vector(std::vector<::Float64> v, bool settable);
    static std::shared_ptr<const SProperty> NewAudioValueRange(std::vector<std::pair<::Float64, ::Float64>> v,
                                                               bool settable);
    static std::shared_ptr<const SProperty> NewClock(CFTypeRef v, bool settable);
    static std::shared_ptr<const SProperty> NewAddress(CMIOObjectPropertyAddress v, bool settable);
    static std::shared_ptr<const SProperty> NewBoolean(bool v, bool settable);
};

// Names for log lines: the platform constant of a selector (its four characters for others), and
// of a scope.
std::string GetPropertyName(CMIOObjectPropertySelector selector);
std::string GetScopeName(CMIOObjectPropertyScope scope);
std::string FourCC(UInt32 code);

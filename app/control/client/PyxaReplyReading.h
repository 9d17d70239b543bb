#pragma once

// Reading rules of the Pyxa family's replies, shared by its handlers.

#include "control/Json.h"

#include <cstdint>
#include <string>

namespace cameraman::pyxa {

using Value = rapidjson::Value;

// The member of exactly that name, or null.
inline const Value* Member(const Value& object, const char* key)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// A float member: present, written with a fraction or exponent, and within the float range.
// Otherwise `ok` is cleared and `out` stays.
inline void ReadFloat(const Value& object, const char* key, float& out, bool& ok)
{
    const Value* v = Member(object, key);
    if (v && v->IsFloat())
        out = v->GetFloat();
    else
        ok = false;
}

// Range of 1-based indices into a camera list, from the camera's array of indices.
struct SIndexRange
{
    int first;
    int last;
};

// The smallest and largest non-zero index of the array `key`; the whole list (1..count) when the
// member is absent, not an array, or has no non-zero index.
SIndexRange ReadIndexRange(const Value& reply, const char* key, int count);

// A float truncated into an integer field, clamped to its range first.
std::uint16_t ClampToU16(float v);

} // namespace cameraman::pyxa

#pragma once

// RapidJSON as the control protocol uses it. Include this header instead of any RapidJSON
// header: a failed RapidJSON assertion (a member read with the wrong type, a missing member
// indexed) throws CJsonAssertion, so a malformed camera reply becomes a caught and logged error
// instead of an abort or undefined behaviour.

#include <stdexcept>

#if defined(RAPIDJSON_RAPIDJSON_H_) && !defined(PYXA_RAPIDJSON_ASSERT)
#error "include control/Json.h before any RapidJSON header"
#endif

namespace cameraman {

class CJsonAssertion : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void ThrowJsonAssertion(const char* expression);

} // namespace cameraman

// The control target defines RAPIDJSON_ASSERT(x) as PYXA_RAPIDJSON_ASSERT(x) for every unit that
// links it, so a unit that includes RapidJSON without this header does not compile.
#define PYXA_RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::cameraman::ThrowJsonAssertion(#x))
#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) PYXA_RAPIDJSON_ASSERT(x)
#endif

#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

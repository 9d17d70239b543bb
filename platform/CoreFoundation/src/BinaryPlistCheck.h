#pragma once

// A check of a binary property list's structure, made before libplist reads it. libplist walks
// nested containers by recursion and copies an object once for every reference to it, so that a
// deep nesting overflows its stack and a small list of shared references expands without bound.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cf_internal {

struct SPlistBounds
{
    size_t maxBytes;      // size of the whole list
    size_t maxNesting;    // objects on any path from the top object, the top one included
    uint64_t maxExpanded; // weight of the list with every reference expanded (see below)
};

// An object weighs about what libplist allocates for it: kPlistObjectWeight plus its string or data
// bytes; a container in addition the weight of everything it holds, counted again for every
// reference to it.
constexpr uint64_t kPlistObjectWeight = 64;

// True when `data` is a binary property list ("bplist00") within the bounds: its trailer and
// offset table lie inside it, every object and every reference is in range, objects are of the
// kinds keyed archives hold (booleans, integers, reals, dates, data, strings, UIDs, arrays,
// dictionaries with string keys), nothing refers to itself, and the nesting and expanded weight
// stay within the bounds. Otherwise false with a reason in `error` if given.
bool CheckBinaryPlist(const uint8_t* data, size_t size, const SPlistBounds& bounds, std::string* error);

} // namespace cf_internal

#pragma once

// The Foundation subset of this system as C++: the value classes are the Core Foundation objects
// themselves (see CoreFoundation/CFRuntime.h), Objective-C messages are member functions, and
// autoreleased results are NSRef values owned by the caller.

#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <set>
#include <string>

// A Foundation class as the keyed archives name it, with its superclass.
struct NSClassInfo
{
    const char* name;
    const NSClassInfo* superclass;
};
typedef const NSClassInfo* Class;

// The classes that keyed archives may hold: NSObject, NSString, NSMutableString, NSNumber,
// NSData, NSMutableData, NSArray, NSMutableArray, NSDictionary, NSMutableDictionary. Null for
// any other name.
Class NSClassFromString(const char* name);
bool NSClassIsSubclassOf(Class cls, Class ancestor);

class NSKeyedArchiver
{
public:
    // The binary property list of a keyed archive of `root` and everything it holds (strings,
    // numbers, booleans, data, arrays and dictionaries of these). Null, with a reason in
    // `error` if given, for any other value.
    static NSRef<NSData> archivedDataWithRootObject(const NSObject* root, bool requiringSecureCoding,
                                                    std::string* error = nullptr);
};

class NSKeyedUnarchiver
{
public:
    // Secure decoding: the root object of the archive in `data`, provided that every object in
    // it is of one of `classes` or a subclass of one (so NSDictionary admits NSMutableDictionary).
    // Null, with a reason in `error` if given, when the data is not such an archive, holds a
    // class outside the set, or is malformed (dangling or circular references, nesting deeper
    // than kMaxDepth) or longer than kMaxLength, and when collections held in several places
    // would make the value, written out in full as its description is, more than 64 KiB plus 16
    // times as large as with each collection counted once. The bytes are checked before the
    // property-list parser sees them.
    static NSRef<NSObject> unarchivedObjectOfClasses(const std::set<Class>& classes, const NSData* data,
                                                     std::string* error = nullptr);

    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxLength = 256 * 1024;
};

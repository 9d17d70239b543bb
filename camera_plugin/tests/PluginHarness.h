// What the plug-in's tests share: a private runtime folder, the application's commands, and
// short forms of the plug-in's entries.
#pragma once

#include "CPlugInInterface.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <Foundation/Foundation.h>
#include <support/TempFolder.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vcam_test {

// Commands are keyed archives written to the plug-in's kCmdc property. Str and Numbers make the
// values, Archive joins them with the command's name, and CreateDevice or Command passes the bytes
// straight to the plug-in's entry and returns its status. A RuntimeFolder has to exist before a
// plug-in or an assistant is created, and RunUntil lets the work of the main run loop proceed
// while a test waits.
constexpr CMIOObjectPropertySelector kCmdc = 0x636d6463, kMcaf = 0x6d636166, kDrps = 0x64727073;

// A runtime folder of the test's own, so that no assistant of another test is reached.
class RuntimeFolder
{
public:
    // The folder member is made before this body runs, so the path exists by now; setenv copies
    // it.
    RuntimeFolder() { setenv("PYXA_RUNTIME_DIR", m_Folder.Path().c_str(), 1); }
    const std::string& Path() const { return m_Folder.Path(); }

private:
    test_support::TempFolder m_Folder{"pyxa-vcam"};
};

inline NSRef<NSData> Archive(const std::string& cmd,
                             const std::vector<std::pair<std::string, NSRef<const NSObject>>>& items = {})
{
    NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    d->setObject(NSString::stringWithUTF8String(cmd.c_str()).get(),
                 NSString::stringWithUTF8String("cmd").get());
    for (const auto& [key, value] : items)
        d->setObject(value.get(), NSString::stringWithUTF8String(key.c_str()).get());
    return NSKeyedArchiver::archivedDataWithRootObject(d.get(), false);
}

inline NSRef<const NSObject> Str(const std::string& s)
{
    return NSString::stringWithUTF8String(s.c_str());
}

inline NSRef<const NSObject> Numbers(const std::vector<long long>& values)
{
    NSRef<NSMutableArray> a = NSMutableArray::array();
    for (long long v : values)
        a->addObject(NSNumber::numberWithLongLong(v).get());
    return a;
}

// The identifier also makes the name: "cam" becomes "cam (Wireless)". The default 5, 4, 2 offers
// 1080p, 720p and 480p in that order.
inline OSStatus CreateDevice(CMIOHardwarePlugInRef plugIn, CMIOObjectID object, const std::string& uid,
                             const std::vector<long long>& resolutions = {5, 4, 2})
{
    NSRef<NSData> a = Archive(
        "create_device",
        {{"name", Str(uid + " (Wireless)")}, {"uuid", Str(uid)}, {"resolutions", Numbers(resolutions)}});
    const CMIOObjectPropertyAddress address{kCmdc, kCMIOObjectPropertyScopeGlobal, 0};
    return (*plugIn)->ObjectSetPropertyData(plugIn, object, &address, 0, nullptr,
                                            static_cast<UInt32>(a->length()), a->bytes());
}

inline OSStatus Command(CMIOHardwarePlugInRef plugIn, CMIOObjectID object, const NSRef<NSData>& archive)
{
    const CMIOObjectPropertyAddress address{kCmdc, kCMIOObjectPropertyScopeGlobal, 0};
    return (*plugIn)->ObjectSetPropertyData(plugIn, object, &address, 0, nullptr,
                                            static_cast<UInt32>(archive->length()), archive->bytes());
}

// Runs the main run loop until `pred` holds, at most `bound`.
template <class Pred> bool RunUntil(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the time, so one that already holds succeeds even with a
    // bound of zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Runs the calling thread's loop, so the main thread has to be the caller. A pass lasts up
        // to 10 ms, by which the wait can exceed its bound.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
    }
    return true;
}

} // namespace vcam_test

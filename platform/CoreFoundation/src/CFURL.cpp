/*
 * Implements file URLs as a path plus a directory flag. The creation functions check their input
 * and build a CFURLObject, whose constructor normalizes the path and prepares the URL string once;
 * the getters then read those stored values through Url, which checks the type first. The type has
 * no built-in ID: CFURLGetTypeID registers one on first use, and equality and the type check both
 * rely on it. Objects are not changed after construction.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFURL.h>

#include <cstring>

using namespace cf_internal;

class CFURLObject final : public NSObject
{
public:
    CFURLObject(std::string path, bool directory) : m_Directory(directory)
    {
        // One form per path: no trailing slash except for the root.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        m_Path = std::move(path);
        const std::string text = "file://" + m_Path + (m_Directory && m_Path != "/" ? "/" : "");
        m_String = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                           static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
        // A path built from raw bytes may not be UTF-8, and then no string can be made from it.
        // This fallback keeps m_String non-null, which descriptionText and the destructor depend
        // on.
        if (!m_String)
            m_String = CFStringCreateWithCString(nullptr, "file://", kCFStringEncodingUTF8);
    }

    CFTypeID typeID() const override { return CFURLGetTypeID(); }
    const char* className() const override { return "NSURL"; }
    std::string descriptionText() const override { return m_String->utf8(); }
    bool isEqual(const NSObject* other) const override
    {
        if (!other || other->typeID() != CFURLGetTypeID())
            return false;
        const auto* o = static_cast<const CFURLObject*>(other);
        return o->m_Path == m_Path && o->m_Directory == m_Directory;
    }
    // The directory flag is left out, so /tmp/a as a file and as a directory share a hash while
    // isEqual tells them apart. Equal URLs still have equal hashes, as hash tables require.
    CFHashCode hash() const override { return HashBytes(m_Path.data(), m_Path.size()); }

    std::string m_Path;
    const bool m_Directory;
    CFStringRef m_String;

protected:
    ~CFURLObject() override { CFRelease(m_String); }
};

namespace {
const CFURLObject* Url(CFURLRef url)
{
    const NSObject* o = Obj(url);
    // The static_cast below checks nothing, so another kind of object has to be stopped here.
    if (o->typeID() != CFURLGetTypeID())
        Fatal("not a CFURL");
    return static_cast<const CFURLObject*>(o);
}

CFStringRef MakeString(const std::string& text)
{
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}
} // namespace

extern "C" {

CFTypeID CFURLGetTypeID(void)
{
    // The function-local static makes the registration happen once, even when several threads
    // arrive first together.
    static const CFTypeID s_id = _CFRuntimeRegisterType("CFURL");
    return s_id;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle,
                                       Boolean isDirectory)
{
    if (!filePath || static_cast<const NSString*>(Obj(filePath))->UTF8String() == nullptr)
        return nullptr;
    const std::string& path = static_cast<const NSString*>(filePath)->utf8();
    // An embedded zero is refused because C file functions would end the path there and reach a
    // different file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    return new CFURLObject(path, isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory)
{
    if (!buffer || bufLen <= 0)
        return nullptr;
    // The bytes are not checked as UTF-8, since a file name need not be. For such a path
    // CFURLCopyFileSystemPath returns null.
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufLen));
    if (path.find('\0') != std::string::npos)
        return nullptr;
    return new CFURLObject(std::move(path), isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory)
{
    const CFURLObject* base = Url(url);
    if (!pathComponent || static_cast<const NSString*>(Obj(pathComponent))->UTF8String() == nullptr)
        return nullptr;
    const std::string& component = static_cast<const NSString*>(pathComponent)->utf8();
    if (component.find('\0') != std::string::npos)
        return nullptr;
    std::string path = base->m_Path;
    // /usr plus lib gives /usr/lib, and the root plus etc gives /etc rather than //etc. An empty
    // component leaves a trailing slash, which the constructor strips.
    if (path != "/")
        path += '/';
    return new CFURLObject(path + component, isDirectory);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen)
{
    const std::string& path = Url(url)->m_Path;
    // The extra byte is for the terminator: /tmp needs a maxBufLen of at least 5.
    if (!buffer || maxBufLen <= 0 || path.size() + 1 > static_cast<size_t>(maxBufLen))
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle)
{
    return MakeString(Url(url)->m_Path);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url)
{
    const std::string& path = Url(url)->m_Path;
    const size_t slash = path.rfind('/');
    // /usr/lib gives lib. Without its special case the root would give an empty string; a path
    // without a slash is returned whole.
    return MakeString(slash == std::string::npos || path == "/" ? path : path.substr(slash + 1));
}

CFStringRef CFURLGetString(CFURLRef url)
{
    // The string is borrowed from the URL: the caller does not release it and must retain it to
    // keep it longer than the URL.
    return Url(url)->m_String;
}

Boolean CFURLHasDirectoryPath(CFURLRef url)
{
    return Url(url)->m_Directory;
}

} // extern "C"

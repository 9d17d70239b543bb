// Helpers of the extension's tests: commands as the application archives them, synthetic
// frames, a client identity, and the system log read back.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <Foundation/Foundation.h>
#include <os/log.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace ext_test {

using Value = std::variant<std::string, long long, std::vector<long long>, NSRef<const NSObject>>;

inline NSRef<NSString> Str(const std::string& s)
{
    // The text is passed as a C string, so anything after an embedded NUL in `s` is lost.
    return NSString::stringWithUTF8String(s.c_str());
}

// A command dictionary archived as the application sends it.
inline NSRef<NSData> Command(std::initializer_list<std::pair<const char*, Value>> entries)
{
    NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    for (const auto& [key, value] : entries) {
        // Text becomes an NSString, a number an NSNumber and a list an array of NSNumbers. An
        // object passed ready-made goes in unchanged, which lets a test send a type the other
        // alternatives cannot express.
        NSRef<const NSObject> v;
        if (auto* s = std::get_if<std::string>(&value))
            v = Str(*s);
        else if (auto* n = std::get_if<long long>(&value))
            v = NSNumber::numberWithLongLong(*n);
        else if (auto* list = std::get_if<std::vector<long long>>(&value)) {
            NSRef<NSMutableArray> a = NSMutableArray::array();
            for (long long x : *list)
                a->addObject(NSNumber::numberWithLongLong(x).get());
            v = std::move(a);
        } else
            v = std::get<NSRef<const NSObject>>(value);
        // A key given twice keeps its last value, since setObject replaces the earlier one.
        d->setObject(v.get(), Str(key).get());
    }
    return NSKeyedArchiver::archivedDataWithRootObject(d.get(), false);
}

inline CMIOExtensionClientRef Client(bool application, pid_t pid = getpid())
{
    // The counter is shared by all callers in the process, so successive clients get distinct
    // names: "client-1", then "client-2". It is not atomic, so calls must not overlap.
    static int next = 0;
    return std::make_shared<const CMIOExtensionClient>("client-" + std::to_string(++next), pid, "/test",
                                                       application);
}

// A 64 x 36 NV12 frame stamped `ptsNs` (host nanoseconds).
inline CMSampleBufferRef Frame(int64_t ptsNs)
{
    CVPixelBufferRef pixels = nullptr;
    CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pixels);
    CMVideoFormatDescriptionRef description = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &description);
    // The stamp has a timescale of 1000000000, so `ptsNs` is stored unchanged. The duration of
    // 1000 / 29970 s is about 33.37 ms, and there is no decode time.
    CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(ptsNs, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMIOSampleBufferCreateForImageBuffer(nullptr, pixels, description, &timing, 0,
                                         kCMIOSampleBufferNoDiscontinuities, &sample);
    // The sample keeps its own references to the pixels and the description, so the local ones are
    // dropped here. The caller owns the returned sample and has to release it.
    CFRelease(description);
    CVPixelBufferRelease(pixels);
    return sample;
}

// The system log of the process, in a file of the test's own.
class LogCapture
{
public:
    LogCapture()
    {
        // mkstemp rewrites the X's in place, so `pattern` has to be a writable array. Only the
        // name is needed afterwards, hence the descriptor is closed at once.
        char pattern[] = "/tmp/pyxa-ext-log-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        m_Path = pattern;
        pyxa_os_log::SetSystemLogFile(m_Path.c_str());
    }
    ~LogCapture()
    {
        // The redirection ends before the file is removed. It goes back to null and not to an
        // earlier path, so two captures should not be alive together.
        pyxa_os_log::SetSystemLogFile(nullptr);
        std::remove(m_Path.c_str());
    }
    std::string Text() const
    {
        // The file is opened afresh on each call, so the result includes what was written since
        // the last one. An empty file gives an empty string.
        std::ifstream in(m_Path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    void Clear() const { std::ofstream(m_Path, std::ios::trunc); }

private:
    std::string m_Path;
};

} // namespace ext_test

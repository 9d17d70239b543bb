#include <AppKit/AppKit.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex g_RegistryMutex;
std::map<std::string, int> g_HeldRegistrations; // bundle identifier -> locked descriptor, kept open

// The per-user registry folder; empty when no safe one can be had.
std::string RegistryDir()
{
    std::string base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        base = runtime;
    std::string dir;
    if (!base.empty()) {
        dir = base + "/pyxa-workspace";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/pyxa-workspace-" + std::to_string(getuid());
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    // Someone else's folder, or one that others may write to, is not trusted.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 022) != 0)
        return std::string();
    return dir;
}

std::string FileNameFor(const std::string& bundleIdentifier)
{
    std::string name;
    for (unsigned char c : bundleIdentifier) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    return name + ".lock";
}

// The registration in `path` when a live process holds it.
bool ReadHeldRegistration(const std::string& path, std::string& bundle, pid_t& pid)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool held = false;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
    } else {
        flock(fd, LOCK_UN);
    }
    if (held) {
        char buffer[1024];
        const ssize_t n = read(fd, buffer, sizeof buffer - 1);
        held = false;
        if (n > 0) {
            buffer[n] = '\0';
            char* end = nullptr;
            const long value = std::strtol(buffer, &end, 10);
            if (end != buffer && *end == '\n' && value > 0) {
                const char* name = end + 1;
                const char* newline = std::strchr(name, '\n');
                if (newline) {
                    pid = static_cast<pid_t>(value);
                    bundle.assign(name, newline);
                    held = true;
                }
            }
        }
    }
    close(fd);
    return held;
}

} // namespace

NSRunningApplication NSRunningApplication::currentApplication()
{
    NSRef<NSString> id = NSBundle::mainBundle()->bundleIdentifier();
    return NSRunningApplication(id ? id->utf8() : std::string(), getpid());
}

NSRef<NSString> NSRunningApplication::bundleIdentifier() const
{
    return m_Bundle.empty() ? nullptr : NSString::stringWithUTF8String(m_Bundle.c_str());
}

NSWorkspace* NSWorkspace::sharedWorkspace()
{
    static NSWorkspace workspace;
    return &workspace;
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const
{
    std::vector<NSRunningApplication> apps;
    bool sawCurrent = false;
    const std::string dir = RegistryDir();
    if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".lock") != 0)
                continue;
            std::string bundle;
            pid_t pid = 0;
            if (ReadHeldRegistration(dir + "/" + name, bundle, pid)) {
                sawCurrent = sawCurrent || pid == getpid();
                apps.emplace_back(bundle, pid);
            }
        }
        closedir(d);
    }
    if (!sawCurrent)
        apps.push_back(NSRunningApplication::currentApplication());
    return apps;
}

NSWorkspace::Registration NSWorkspace::registerCurrentApplication(const std::string& bundleIdentifier)
{
    if (bundleIdentifier.empty() || bundleIdentifier.find('\n') != std::string::npos)
        return Registration::Unavailable;
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    if (g_HeldRegistrations.count(bundleIdentifier))
        return Registration::Registered;
    const std::string dir = RegistryDir();
    if (dir.empty())
        return Registration::Unavailable;
    const std::string path = dir + "/" + FileNameFor(bundleIdentifier);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Registration::Unavailable;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(fd);
        return held ? Registration::HeldByOther : Registration::Unavailable;
    }
    // The lock is ours until the process ends; the file tells others who holds it.
    const std::string content = std::to_string(getpid()) + "\n" + bundleIdentifier + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        close(fd);
        return Registration::Unavailable;
    }
    g_HeldRegistrations[bundleIdentifier] = fd;
    return Registration::Registered;
}

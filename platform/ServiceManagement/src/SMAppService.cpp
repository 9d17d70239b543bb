/*
 * Turns the registration of this application into one desktop entry and derives its status from
 * that file on each call, so nothing is cached and a change made by the desktop shows at once.
 * EntryFileName fixes which file it is, ReadOwnEntry loads it, and Finish turns a code into both
 * the error value and the return value. Registering reads the entry before writing it, since the
 * user's switch in the old file decides whether it may be replaced.
 */
#include <ServiceManagement/AutostartEntries.h>
#include <ServiceManagement/ServiceManagement.h>

#include <AppKit/AppKit.h>

#include <cerrno>

namespace {

// "<bundle identifier>.desktop"; empty when the application has none, or one that is no plain
// file name.
std::string EntryFileName()
{
    const NSRef<NSString> identifier = NSBundle::mainBundle()->bundleIdentifier();
    if (!identifier)
        return std::string();
    const std::string name = identifier->utf8();
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos)
        return std::string();
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return std::string();
    return name + ".desktop";
}

// False covers a missing identifier, an unknown folder and an unreadable file alike; callers that
// must tell them apart check the identifier first.
bool ReadOwnEntry(autostart::SEntry& entry)
{
    const std::string fileName = EntryFileName();
    const std::string folder = autostart::Folder();
    return !fileName.empty() && !folder.empty() && autostart::Read(folder + "/" + fileName, entry);
}

bool Finish(long* error, long code)
{
    if (error)
        *error = code;
    return code == 0;
}

} // namespace

SMAppService* SMAppService::mainAppService()
{
    static SMAppService service;
    return &service;
}

bool SMAppService::registerAndReturnError(long* error)
{
    const std::string fileName = EntryFileName();
    const std::string program = autostart::CurrentProgram();
    if (fileName.empty() || program.empty())
        return Finish(error, kSMErrorInternalFailure);
    autostart::SEntry entry;
    // This has to come before the write, which puts an enabling line into the file and would undo
    // the user's choice. An entry that cannot be read does not stop the registration.
    if (ReadOwnEntry(entry) && !entry.enabled)
        return Finish(error, kSMErrorLaunchDeniedByUser);
    // What the desktop lists: the application's name, as the platform shows its login items.
    const NSRef<NSString> shown = NSRunningApplication::currentApplication().localizedName();
    // Without a localized name the file name serves, less the 8 characters of ".desktop".
    const std::string name = shown ? shown->utf8() : fileName.substr(0, fileName.size() - 8);
    return Finish(error, autostart::Write(fileName, name, program) == 0 ? 0L : long{kSMErrorInternalFailure});
}

bool SMAppService::unregisterAndReturnError(long* error)
{
    autostart::SEntry entry;
    if (!ReadOwnEntry(entry))
        return Finish(error, kSMErrorJobNotFound);
    const int result = autostart::Remove(entry);
    // The file can vanish between the read and the removal; that too is reported as no job found.
    return Finish(error, result == 0        ? 0L
                         : result == ENOENT ? long{kSMErrorJobNotFound}
                                            : long{kSMErrorInternalFailure});
}

SMAppServiceStatus SMAppService::status() const
{
    // Asked first, because ReadOwnEntry would fail as well and the answer would be not registered.
    if (EntryFileName().empty())
        return SMAppServiceStatusNotFound;
    autostart::SEntry entry;
    if (!ReadOwnEntry(entry))
        return SMAppServiceStatusNotRegistered;
    if (!entry.enabled)
        return SMAppServiceStatusRequiresApproval;
    // The user's switch was checked before the program, so a disabled entry for another copy still
    // requires approval.
    return entry.program == autostart::CurrentProgram() ? SMAppServiceStatusEnabled
                                                        : SMAppServiceStatusNotRegistered;
}

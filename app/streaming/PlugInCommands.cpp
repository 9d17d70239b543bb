/*
 * Builds each command as a mutable dictionary that starts with its name under the key cmd, adds
 * the arguments and returns an immutable copy. The public functions go through Begin and Finish,
 * with Put for names and identifiers. No state is kept between calls.
 */
#include "streaming/PlugInCommands.h"

#include <CoreFoundation/CoreFoundation.h>

namespace plugin_commands {
namespace {

NSRef<NSString> Text(const std::string& text)
{
    // Passed as a C string, so the text ends at its first zero byte. Bytes that are not UTF-8 give
    // a null reference, which Put replaces.
    return NSString::stringWithUTF8String(text.c_str());
}

// Built mutable, handed on as an immutable copy.
NSRef<NSDictionary> Finish(const NSRef<NSMutableDictionary>& command)
{
    // CFDictionaryCreateCopy returns a reference the caller already owns, so it is adopted;
    // retaining it once more would leak the copy.
    return NSRef<NSDictionary>::adopt(
        const_cast<NSDictionary*>(CFDictionaryCreateCopy(nullptr, command.get())));
}

NSRef<NSMutableDictionary> Begin(const char* name)
{
    NSRef<NSMutableDictionary> command = NSMutableDictionary::dictionary();
    command->setObject(Text(name).get(), Text("cmd").get());
    return command;
}

// A value that is not valid UTF-8 (a camera's name comes from the network) travels as an empty
// text rather than leaving its key out.
void Put(NSMutableDictionary* command, const char* key, const std::string& text)
{
    NSRef<NSString> value = Text(text);
    if (!value)
        value = Text("");
    command->setObject(value.get(), Text(key).get());
}

} // namespace

NSRef<NSDictionary> Connect(int32_t pid)
{
    NSRef<NSMutableDictionary> command = Begin("connect");
    command->setObject(NSNumber::numberWithLongLong(pid).get(), Text("pid").get());
    return Finish(command);
}

NSRef<NSDictionary> CreateDevice(const std::string& displayName, const std::string& identifier,
                                 const std::vector<uint32_t>& resolutions)
{
    NSRef<NSMutableDictionary> command = Begin("create_device");
    Put(command.get(), "name", displayName);
    Put(command.get(), "uuid", identifier);
    NSRef<NSMutableArray> list = NSMutableArray::array();
    for (uint32_t resolution : resolutions)
        list->addObject(NSNumber::numberWithLongLong(int32_t(resolution)).get());
    // An empty vector still puts the key in, with an empty list.
    command->setObject(list.get(), Text("resolutions").get());
    return Finish(command);
}

NSRef<NSDictionary> DestroyDevice(const std::string& identifier)
{
    NSRef<NSMutableDictionary> command = Begin("destroy_device");
    Put(command.get(), "uuid", identifier);
    return Finish(command);
}

NSRef<NSDictionary> DestroyAllDevices()
{
    return Finish(Begin("destroy_all_devices"));
}

} // namespace plugin_commands

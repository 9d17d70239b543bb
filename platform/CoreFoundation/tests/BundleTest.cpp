// A plug-in bundle made in a temporary folder is found, loaded and queried through the plug-in
// convention.
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kType = "6F1D2E3A-0B4C-4D5E-8F60-718293A4B5C6";
const char* const kFactory = "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5";
// Passed by value to QueryInterface to ask for AdderInterface. The plug-in type's own UUID is a
// different id, and the same call answers it with E_NOINTERFACE.
const CFUUIDBytes kInterface = {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x40, 0x31,
                                0x92, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79};

// The C view of the plug-in's function table. The IUnknown slots come first, which is why one
// object can be used through IUnknownVTbl or through this type; Add has to stay behind them, since
// a call picks its slot by position.
struct AdderInterface
{
    IUNKNOWN_C_GUTS;
    int (*Add)(void* self, int a, int b);
};

// A null string becomes empty text, so a failed lookup shows up as a mismatch in the comparison
// instead of a crash.
std::string Text(CFStringRef s)
{
    return s ? static_cast<const NSString*>(s)->utf8() : std::string();
}

CFStringRef Str(const std::string& text)
{
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

CFURLRef Url(const fs::path& path, bool directory)
{
    CFStringRef s = Str(path.string());
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, s, kCFURLPOSIXPathStyle, directory);
    CFRelease(s);
    return url;
}

// Takes over the caller's reference to the value: the dictionary retains it through its type
// callbacks, then the local reference is dropped. That lets callers pass the result of a Create
// call inline, but a borrowed value passed here would be released once too often.
void Put(CFMutableDictionaryRef d, const char* key, CFTypeRef value)
{
    CFStringRef k = Str(key);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

CFMutableDictionaryRef NewDict()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// Name.plugin with the test plug-in's shared object, an icon and the manifest naming the factory.
fs::path MakeBundle(const fs::path& folder, const std::string& identifier)
{
    const fs::path bundle = folder / "Adder.plugin";
    fs::create_directories(bundle / "Contents/Linux");
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy_file(TEST_PLUGIN_PATH, bundle / "Contents/Linux/adder.so");
    std::ofstream(bundle / "Contents/Resources/icon.icns") << "icon";

    CFMutableDictionaryRef info = NewDict();
    Put(info, "CFBundleIdentifier", Str(identifier));
    Put(info, "CFBundleExecutable", Str("adder.so"));
    Put(info, "CFBundleShortVersionString", Str("1.2"));
    // The manifest links the two ids in two steps: CFPlugInTypes maps the type to a list of
    // factory ids, and CFPlugInFactories maps each factory id to the name of a function exported
    // by the shared object.
    CFMutableDictionaryRef factories = NewDict();
    Put(factories, kFactory, Str("TestAdderFactory"));
    Put(info, "CFPlugInFactories", factories);
    CFMutableDictionaryRef types = NewDict();
    CFStringRef factory = Str(kFactory);
    const void* list[] = {factory};
    Put(types, kType, CFArrayCreate(nullptr, list, 1, &kCFTypeArrayCallBacks));
    // The array holds its own reference by now, so the local one can go.
    CFRelease(factory);
    Put(info, "CFPlugInTypes", types);
    CFDataRef xml = CFPropertyListCreateData(nullptr, info, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the bundle.
    std::ofstream(bundle / "Contents/Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)), CFDataGetLength(xml));
    CFRelease(xml);
    CFRelease(info);
    return bundle;
}

class Bundle : public testing::Test
{
protected:
    // A fatal failure in SetUp makes the test body be skipped, so no bundle is written relative to
    // an empty path.
    void SetUp() override { ASSERT_FALSE(m_Temp.Path().empty()); }
    // Has to be declared before m_Folder, whose initializer reads it; members are initialized in
    // declaration order.
    test_support::TempFolder m_Temp{"pyxa-bundle"};
    const fs::path m_Folder = m_Temp.Path();
};

TEST_F(Bundle, FactoryIsFoundLoadedAndQueriedThroughThePlugInConvention)
{
    const fs::path path = MakeBundle(m_Folder, "com.example.adder");
    CFURLRef url = Url(path, true);
    CFPlugInRef plugIn = CFPlugInCreate(nullptr, url);
    CFRelease(url);
    ASSERT_NE(plugIn, nullptr);

    CFStringRef typeText = Str(kType);
    CFUUIDRef type = CFUUIDCreateFromString(nullptr, typeText);
    CFRelease(typeText);
    CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(type, plugIn);
    ASSERT_EQ(CFArrayGetCount(factories), 1);
    // Borrowed from the array, so the array is released only after the last use of the factory.
    auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, 0));
    // Finding factories needs only the manifest; the shared object is loaded later, when an
    // instance is asked for.
    EXPECT_FALSE(CFBundleIsExecutableLoaded(CFPlugInGetBundle(plugIn)));

    // The factory refuses any other type.
    CFUUIDRef other = CFUUIDCreate(nullptr);
    EXPECT_EQ(CFPlugInInstanceCreate(nullptr, factory, other), nullptr);
    CFRelease(other);

    auto** unknown = static_cast<IUnknownVTbl**>(CFPlugInInstanceCreate(nullptr, factory, type));
    ASSERT_NE(unknown, nullptr);
    EXPECT_TRUE(CFBundleIsExecutableLoaded(CFPlugInGetBundle(plugIn)));
    AdderInterface** adder = nullptr;
    // A successful query adds a reference to the same object. The count is then two, which is why
    // the releases below return 1 and then 0 while the live count stays at 1 until the last of
    // them.
    ASSERT_EQ((*unknown)->QueryInterface(unknown, kInterface, reinterpret_cast<LPVOID*>(&adder)), S_OK);
    EXPECT_EQ((*adder)->Add(adder, 2, 40), 42);
    LPVOID none = nullptr;
    EXPECT_EQ((*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(type), &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Points into the plug-in's own code, so it is called only while the plug-in is still held.
    auto live = reinterpret_cast<int (*)()>(
        CFBundleGetFunctionPointerForName(plugIn, CFSTR("TestAdderLiveInstances")));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live(), 1);
    EXPECT_EQ((*adder)->Release(adder), 1u);
    EXPECT_EQ((*unknown)->Release(unknown), 0u);
    EXPECT_EQ(live(), 0);

    CFRelease(factories);
    CFRelease(type);
    CFRelease(plugIn);
}

TEST_F(Bundle, LookupsByIdentifierInformationKeyAndResource)
{
    const fs::path path = MakeBundle(m_Folder, "com.example.lookups");
    CFURLRef url = Url(path, true);
    CFBundleRef created = CFBundleCreate(nullptr, url);
    CFRelease(url);
    ASSERT_NE(created, nullptr);

    // A Get call returns a borrowed reference, here to the very object made above, so only the
    // created one is released at the end.
    CFBundleRef found = CFBundleGetBundleWithIdentifier(CFSTR("com.example.lookups"));
    EXPECT_EQ(found, created);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.absent")), nullptr);
    EXPECT_EQ(Text(CFBundleGetIdentifier(found)), "com.example.lookups");
    EXPECT_EQ(Text(static_cast<CFStringRef>(
                  CFBundleGetValueForInfoDictionaryKey(found, CFSTR("CFBundleShortVersionString")))),
              "1.2");
    // MakeBundle writes the short version string but no CFBundleVersion, so this key has no value.
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(found, kCFBundleVersionKey), nullptr);

    CFURLRef icon = CFBundleCopyResourceURL(found, CFSTR("icon"), CFSTR("icns"), nullptr);
    ASSERT_NE(icon, nullptr);
    CFStringRef iconPath = CFURLCopyFileSystemPath(icon, kCFURLPOSIXPathStyle);
    // The bundle reports its path with symbolic links resolved, so the expected path goes through
    // canonical too; a temporary folder behind a link would differ otherwise.
    EXPECT_EQ(fs::path(Text(iconPath)), fs::canonical(path) / "Contents/Resources/icon.icns");
    CFRelease(iconPath);
    CFRelease(icon);
    EXPECT_EQ(CFBundleCopyResourceURL(found, CFSTR("missing"), CFSTR("png"), nullptr), nullptr);

    // The bundle has no string tables and no default value is given, so the key itself comes back
    // as the text.
    CFStringRef text = CFBundleCopyLocalizedString(found, CFSTR("Stream already exists"), nullptr, nullptr);
    EXPECT_EQ(Text(text), "Stream already exists");
    CFRelease(text);

    CFURLRef missing = Url(m_Folder / "Nothing.plugin", true);
    EXPECT_EQ(CFBundleCreate(nullptr, missing), nullptr);
    CFRelease(missing);
    CFRelease(created);
}

TEST(MainBundle, CanBeNamedByTheEnvironment)
{
    // The main bundle is decided once per process: the check runs in a fresh copy of this
    // program, started with the variable set.
    if (const char* expected = std::getenv("PYXA_TEST_EXPECTED_MAIN_BUNDLE")) {
        EXPECT_EQ(Text(CFBundleGetIdentifier(CFBundleGetMainBundle())), expected);
        return;
    }
    test_support::TempFolder folder("pyxa-bundle");
    ASSERT_FALSE(folder.Path().empty());
    const fs::path path = MakeBundle(folder.Path(), "com.example.main");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the variables reach the child alone and later tests in the parent
        // don't see them.
        setenv("PYXA_MAIN_BUNDLE", path.c_str(), 1);
        setenv("PYXA_TEST_EXPECTED_MAIN_BUNDLE", "com.example.main", 1);
        // The filter limits the new program image to this one test, which then takes the branch at
        // the top because the expected identifier is set. Failed expectations there become a
        // non-zero exit status for the parent to see.
        execl("/proc/self/exe", "test", "--gtest_filter=MainBundle.CanBeNamedByTheEnvironment", nullptr);
        // Reached only when execl fails. Leaving through _exit skips the exit handlers copied from
        // the parent, and 127 makes the parent's status check fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

// The driver as the audio server sees it: loaded from its bundle through the factory, and asked
// through its interface table only.
#include "DriverHarness.h"
#include "PyxaAudioBundle.h"

#include <CoreFoundation/CFPlugInCOM.h>

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

using namespace driver_test;

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kWildcard = kAudioObjectPropertyScopeWildcard;

// The test process plays the application.
class DriverTest : public ::testing::Test
{
protected:
    // Commands from a process the host does not trust are refused, so this has to come before the
    // first command of a test.
    void SetUp() override { host.TrustProcess(getpid()); }

    // Creates the pair of camera `id` and returns its microphone and output device.
    std::pair<AudioObjectID, AudioObjectID> CreatePair(const char* id, const char* name = "Cam (Wireless)")
    {
        // EXPECT lets the helper go on after a failure; the lookups then return 0 for a device
        // that is not there, which callers can test.
        EXPECT_EQ(host.Command({{"cmd", "create_device"}, {"name", name}, {"uuid", id}}, getpid()), 0);
        // The device UIDs are built from the camera's id: "cam-1" gives "aud_cam-1" for the
        // microphone and "aud_cam-1_source" for the output device.
        return {host.DeviceWithUID(std::string("aud_") + id),
                host.DeviceWithUID(std::string("aud_") + id + "_source")};
    }

    // gtest builds a new fixture for each test, so trusted processes and change counts do not
    // carry over from one test to the next.
    DriverHarness host;
    const pid_t self = getpid();
};

TEST(DriverFactory, MakesOnlyTheAudioServerPlugInTypeAndCountsReferences)
{
    // Uses the bare factory instead of DriverHarness, whose constructor already takes and releases
    // references and would blur the counts checked below.
    CFPlugInFactoryFunction factory = LoadFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory(nullptr, IUnknownUUID), nullptr);

    void* made = factory(nullptr, kAudioServerPlugInTypeUUID);
    ASSERT_NE(made, nullptr);
    auto driver = static_cast<AudioServerPlugInDriverRef>(made);
    AudioServerPlugInDriverInterface* table = *driver; // the table outlives the object
    void* found = nullptr;
    // This UUID names the plug-in type that the factory accepts. It is not an interface of the
    // object, so QueryInterface refuses it.
    EXPECT_EQ((*driver)->QueryInterface(driver, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &found),
              E_NOINTERFACE);
    EXPECT_EQ((*driver)->QueryInterface(driver, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), E_POINTER);
    EXPECT_EQ((*driver)->QueryInterface(nullptr, CFUUIDGetUUIDBytes(IUnknownUUID), &found), E_FAIL);
    EXPECT_EQ((*driver)->QueryInterface(driver, CFUUIDGetUUIDBytes(IUnknownUUID), &found), S_OK);
    EXPECT_EQ(found, made);
    // The factory's reference is 1 and the one successful QueryInterface makes 2; the three
    // refused queries added nothing, so AddRef gives 3. The three releases below then undo them
    // all.
    EXPECT_EQ((*driver)->AddRef(driver), 3u);
    EXPECT_EQ((*driver)->Release(driver), 2u);
    EXPECT_EQ((*driver)->Release(driver), 1u);
    EXPECT_EQ((*driver)->Release(driver), 0u); // destroyed
    // The object is gone, so the call goes through the table pointer saved earlier; reading
    // *driver here would touch freed memory.
    EXPECT_EQ(table->AddRef(nullptr), 0u);
}

TEST_F(DriverTest, PlugInObjectPublishesItsPropertiesAndRefusesForeignWrites)
{
    // Object 1 is kAudioObjectPlugInObject, the root of the driver's objects, which is why its
    // owner 'stdv' reads 0.
    EXPECT_EQ(host.GetUInt32(1, 'clas'), UInt32{'aplg'});
    EXPECT_EQ(host.GetUInt32(1, 'bcls'), UInt32{'aobj'});
    EXPECT_EQ(host.GetUInt32(1, 'stdv'), 0u);
    EXPECT_EQ(host.GetString(1, 'lnam'), PYXA_AUDIO_BUNDLE_ID);
    EXPECT_EQ(host.GetString(1, 'lmak'), "Pyxa Inc.");
    EXPECT_EQ(host.GetString(1, 'epvb'), "1.0");
    // Commands are only written to 'cmdc'; reading it gives this fixed text, not the last command.
    EXPECT_EQ(host.GetString(1, 'cmdc'), "This is not a property you are looking for");
    EXPECT_TRUE(host.Devices().empty());

    // The custom properties; a buffer too small for all of them is refused.
    const AudioObjectPropertyAddress cust = Addr('cust');
    AudioServerPlugInCustomPropertyInfo info[2] = {};
    UInt32 used = 0;
    ASSERT_EQ(host->GetPropertyData(host.driver, 1, 0, &cust, 0, nullptr, sizeof info, &used, info), 0);
    // Each entry is three UInt32 fields, 12 bytes, so two take 24. The 20 bytes offered below
    // would hold the first entry whole, yet the call is refused rather than cut short.
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(info[0].mSelector, UInt32{'epvb'});
    EXPECT_EQ(info[0].mPropertyDataType, UInt32{'cfst'});
    EXPECT_EQ(info[1].mSelector, UInt32{'cmdc'});
    EXPECT_EQ(info[1].mPropertyDataType, UInt32{'plst'});
    EXPECT_EQ(host->GetPropertyData(host.driver, 1, 0, &cust, 0, nullptr, 20, &used, info),
              kAudioHardwareUnknownPropertyError);

    // Starts as false, so the true expected below has to come from the driver.
    Boolean settable = false;
    const AudioObjectPropertyAddress version = Addr('epvb');
    EXPECT_EQ(host->IsPropertySettable(host.driver, 1, 0, &version, &settable), 0);
    EXPECT_TRUE(settable);
    const char text[] = "2.0";
    // Being reported as settable does not mean that a write is taken: this one is refused and the
    // old value still reads back.
    EXPECT_EQ(host->SetPropertyData(host.driver, 1, self, &version, 0, nullptr, sizeof text, text),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(host.GetString(1, 'epvb'), "1.0");

    // Bad arguments of the entries.
    UInt32 size = 0;
    // A null driver counts as a bad object, while a null address or null data buffer is an illegal
    // operation.
    EXPECT_EQ(host->GetPropertyData(nullptr, 1, 0, &version, 0, nullptr, 8, &used, &size),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(host->GetPropertyData(host.driver, 1, 0, nullptr, 0, nullptr, 8, &used, &size),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host->GetPropertyData(host.driver, 1, 0, &version, 0, nullptr, 8, &used, nullptr),
              kAudioHardwareIllegalOperationError);
    // No device has been created in this test, so 99 names no object.
    EXPECT_EQ(host->GetPropertyDataSize(host.driver, 99, 0, &version, 0, nullptr, &size),
              kAudioHardwareBadObjectError);
    EXPECT_TRUE(host->HasProperty(host.driver, 1, 0, &version));
    EXPECT_EQ(host->CreateDevice(host.driver, nullptr, nullptr, nullptr),
              kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(host->StartIO(host.driver, 99, 1), kAudioHardwareBadObjectError);
}

TEST_F(DriverTest, CommandsCreateAndRemovePairsAndAnnounceTheDeviceList)
{
    // Read before the command, because an announcement is recognised only as a rise over this
    // count.
    const int before = host.ChangeCount(1, 'dev#');
    const auto [mic, output] = CreatePair("cam-1");
    ASSERT_NE(mic, 0u);
    ASSERT_NE(output, 0u);
    // The main queue has not been drained since the command, so this also checks that the list is
    // up to date as soon as the command returns; only the announcement comes later.
    EXPECT_EQ(host.Devices(), (std::vector<AudioObjectID>{mic, output})); // microphone first
    EXPECT_TRUE(host.WaitForDeviceListChange(before, std::chrono::seconds(10)));

    // A second create of the same camera keeps the pair it has.
    EXPECT_EQ(host.Command({{"cmd", "create_device"}, {"name", "Other"}, {"uuid", "cam-1"}}, self), 0);
    EXPECT_EQ(host.Devices().size(), 2u);
    // The second create succeeds but does not rename the pair: the name from the first one stands.
    EXPECT_EQ(host.GetString(mic, 'lnam'), "Cam (Wireless)");

    const auto [mic2, output2] = CreatePair("cam-2");
    EXPECT_EQ(host.Devices().size(), 4u);
    // An identifier that matches nothing still republishes the list.
    int seen = host.ChangeCount(1, 'dev#');
    EXPECT_EQ(host.Command({{"cmd", "destroy_device"}, {"uuid", "none"}}, self), 0);
    EXPECT_TRUE(host.WaitForDeviceListChange(seen, std::chrono::seconds(10)));
    EXPECT_EQ(host.Command({{"cmd", "destroy_device"}, {"uuid", "cam-1"}}, self), 0);
    EXPECT_EQ(host.Devices(), (std::vector<AudioObjectID>{mic2, output2}));
    EXPECT_EQ(host.Command({{"cmd", "destroy_all_devices"}}, self), 0);
    EXPECT_TRUE(host.Devices().empty());
    // Destroying all devices when none are left is also accepted and announced, so a sender
    // waiting for the change is not left hanging.
    seen = host.ChangeCount(1, 'dev#');
    EXPECT_EQ(host.Command({{"cmd", "destroy_all_devices"}}, self), 0);
    EXPECT_TRUE(host.WaitForDeviceListChange(seen, std::chrono::seconds(10)));

    // Device ids are never reused.
    const auto [mic3, output3] = CreatePair("cam-1");
    // output2 was the last device made and is gone by now, as are all the others, so a larger id
    // shows that numbering did not start again.
    EXPECT_GT(mic3, output2);
}

TEST_F(DriverTest, PairsThatCannotBeMadeAreReportedAsFailures)
{
    // The device list is bounded: a pair beyond it is not made, and the command says so.
    for (int i = 0; i < 64; ++i) {
        const std::string id = "cam-" + std::to_string(i);
        // The entry holds only a pointer into id, which therefore has to live until Command
        // returns. ASSERT stops at the first failure, since the checks below need all 64 pairs.
        ASSERT_EQ(host.Command({{"cmd", "create_device"}, {"name", "N"}, {"uuid", id.c_str()}}, self), 0);
    }
    // 64 pairs of two devices fill the list at 128, so the 65th create fails.
    EXPECT_EQ(host.Command({{"cmd", "create_device"}, {"name", "N"}, {"uuid", "one-too-many"}}, self),
              kAudioHardwareUnspecifiedError);
    // Still 128, with no device under the new UID: the failed create leaves no half-made pair
    // behind.
    EXPECT_EQ(host.Devices().size(), 128u);
    EXPECT_EQ(host.DeviceWithUID("aud_one-too-many"), 0u);
}

TEST_F(DriverTest, CommandsThatAreMalformedOrComeFromAnotherProgramAreRefused)
{
    const pid_t stranger = self + 100000; // never trusted
    struct Case
    {
        const char* what;
        // An initializer_list does not own its elements. Here they live as long as `cases`, which
        // is initialized in place; a Case copied to somewhere longer-lived would point at dead
        // elements.
        std::initializer_list<std::pair<const char*, std::variant<const char*, int>>> command;
        pid_t sender;
    };
    // Each row is meant to fail for one reason. In the last, for example, the pid matches the
    // sender, so only the missing trust can cause the refusal, whereas "connect for another
    // process" has a trusted sender and a pid that is not its own.
    const Case cases[] = {
        {"no cmd", {{"name", "x"}, {"uuid", "y"}}, self},
        {"unknown command", {{"cmd", "Connect"}}, self},
        {"empty uuid", {{"cmd", "create_device"}, {"name", "x"}, {"uuid", ""}}, self},
        {"missing name", {{"cmd", "create_device"}, {"uuid", "y"}}, self},
        {"destroy without uuid", {{"cmd", "destroy_device"}}, self},
        {"connect for another process", {{"cmd", "connect"}, {"pid", static_cast<int>(self) + 1}}, self},
        {"connect without pid", {{"cmd", "connect"}}, self},
        {"not the application", {{"cmd", "create_device"}, {"name", "x"}, {"uuid", "y"}}, stranger},
        {"connect of a stranger", {{"cmd", "connect"}, {"pid", static_cast<int>(stranger)}}, stranger},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host.Command(c.command, c.sender), kAudioHardwareIllegalOperationError) << c.what;
        // Checked after each row, so a command that wrongly took effect is reported under its own
        // name.
        EXPECT_TRUE(host.Devices().empty()) << c.what;
    }

    // 'cmdc' that is not a dictionary, or no value at all, is not acted on.
    const AudioObjectPropertyAddress cmdc = Addr('cmdc');
    // A string reference has the right size, so only its type can give it away. The null reference
    // below also has the right size, and the last call passes 2 bytes, too few for a reference.
    CFStringRef text = CFSTR("create_device");
    EXPECT_EQ(host->SetPropertyData(host.driver, 1, self, &cmdc, 0, nullptr, sizeof text, &text),
              kAudioHardwareIllegalOperationError);
    CFTypeRef none = nullptr;
    EXPECT_EQ(host->SetPropertyData(host.driver, 1, self, &cmdc, 0, nullptr, sizeof none, &none),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host->SetPropertyData(host.driver, 1, self, &cmdc, 0, nullptr, 2, "x"),
              kAudioHardwareIllegalOperationError);
}

TEST_F(DriverTest, OnceConnectedOnlyTheApplicationProcessIsObeyed)
{
    // Another process running the application's program is trusted until one has connected.
    const pid_t other = getppid();
    host.TrustProcess(other);
    EXPECT_EQ(host.Command({{"cmd", "create_device"}, {"name", "A"}, {"uuid", "a"}}, other), 0);
    EXPECT_EQ(host.Command({{"cmd", "connect"}, {"pid", static_cast<int>(self)}}, self), 0);
    EXPECT_EQ(host.Command({{"cmd", "connect"}, {"pid", static_cast<int>(self)}}, self),
              0); // again: accepted
    // The host still trusts `other`, so this refusal comes from the connection made above and not
    // from the trust check.
    EXPECT_EQ(host.Command({{"cmd", "destroy_all_devices"}}, other), kAudioHardwareIllegalOperationError);
    // Nor can a trusted process take the connection over while another one holds it.
    EXPECT_EQ(host.Command({{"cmd", "connect"}, {"pid", static_cast<int>(other)}}, other),
              kAudioHardwareIllegalOperationError);
    // The pair made by `other` before the connection outlives it, and the connected process may
    // remove it although it did not create it.
    EXPECT_EQ(host.Devices().size(), 2u);
    EXPECT_EQ(host.Command({{"cmd", "destroy_all_devices"}}, self), 0);
    EXPECT_TRUE(host.Devices().empty());
}

struct PropertyCase
{
    bool microphone;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    // Four-character codes are plain UInt32 numbers, so one field serves for codes, flags and
    // sizes alike.
    UInt32 value;
};

TEST_F(DriverTest, DevicesOfAPairPublishTheirTables)
{
    const auto [mic, output] = CreatePair("cam", "Studio (Wireless)");
    EXPECT_EQ(host.GetString(mic, 'uid '), "aud_cam");
    EXPECT_EQ(host.GetString(output, 'uid '), "aud_cam_source");
    EXPECT_EQ(host.GetString(mic, 'lnam'), "Studio (Wireless)");
    EXPECT_EQ(host.GetString(output, 'lnam'), "Studio (Wireless)_source");
    EXPECT_EQ(host.GetString(mic, 'lmak'), "Pyxa Inc.");
    EXPECT_EQ(host.GetString(mic, 'muid'), "Pyxa");
    const std::string icon = host.GetString(mic, 'icon');
    // Only the end of the path is compared, because what comes before it depends on where the
    // bundle was built.
    EXPECT_NE(icon.find("PyxaAudio.driver/Contents/Resources/icon.icns"), std::string::npos) << icon;

    // The scope matters: the microphone's 'hidn' is 0 in the global and input scopes but 1 in the
    // output scope, where it has no stream.
    const PropertyCase table[] = {
        {true, 'clas', kGlobal, 'adev'},  {true, 'stdv', kGlobal, 1},  {true, 'tran', kGlobal, 'virt'},
        {true, 'hidn', kGlobal, 0},       {true, 'dflt', kGlobal, 1},  {true, 'sflt', kGlobal, 1},
        {true, 'hidn', kInput, 0},        {true, 'hidn', kOutput, 1},  {true, 'dflt', kInput, 1},
        {true, 'ring', kInput, 16384},    {true, 'goin', kGlobal, 0},  {true, 'ltnc', kInput, 0},
        {false, 'hidn', kGlobal, 1},      {false, 'dflt', kGlobal, 0}, {false, 'sflt', kGlobal, 0},
        {false, 'hidn', kOutput, 1},      {false, 'dflt', kOutput, 0}, {false, 'ring', kWildcard, 16384},
        {false, 'tran', kOutput, 'virt'}, {false, 'saft', kOutput, 0},
    };
    // The label takes the selector's bytes as they lie in memory, so on a little-endian Mac a
    // failure for 'hidn' is printed as "ndih".
    for (const PropertyCase& c : table)
        EXPECT_EQ(host.GetUInt32(c.microphone ? mic : output, c.selector, c.scope), c.value)
            << (c.microphone ? "microphone " : "output ")
            << std::string(reinterpret_cast<const char*>(&c.selector), 4);

    // Each device's one stream is listed in the scope of its direction only.
    const std::vector<AudioObjectID> micStreams = host.GetIDs(mic, 'stm#', kInput);
    const std::vector<AudioObjectID> outStreams = host.GetIDs(output, 'stm#', kOutput);
    ASSERT_EQ(micStreams.size(), 1u);
    ASSERT_EQ(outStreams.size(), 1u);
    // A stream's id directly follows its device's. OutputDeviceLoopsIntoTheMicrophone computes its
    // stream ids this way instead of asking for them.
    EXPECT_EQ(micStreams[0], mic + 1);
    EXPECT_EQ(outStreams[0], output + 1);
    EXPECT_TRUE(host.GetIDs(mic, 'stm#', kOutput).empty());
    EXPECT_TRUE(host.GetIDs(output, 'stm#', kInput).empty());
    EXPECT_EQ(host.GetIDs(mic, 'ownd'), micStreams);
    // The list of related devices holds just the device itself, so a client is not led from the
    // microphone to the output device of its pair.
    EXPECT_EQ(host.GetIDs(mic, 'akin'), std::vector<AudioObjectID>{mic});

    // In Core Audio a stream direction of 1 means input and 0 means output, as seen by the client.
    EXPECT_EQ(host.GetUInt32(micStreams[0], 'sdir'), 1u);
    EXPECT_EQ(host.GetUInt32(outStreams[0], 'sdir'), 0u);
    EXPECT_EQ(host.GetUInt32(micStreams[0], 'term'), UInt32{'micr'});
    EXPECT_EQ(host.GetUInt32(outStreams[0], 'term'), UInt32{'spdf'});
    EXPECT_EQ(host.GetUInt32(micStreams[0], 'stdv'), mic);
    EXPECT_EQ(host.GetString(micStreams[0], 'lnam'), "Stream 1");
    EXPECT_EQ(host.GetString(outStreams[0], 'lnam'), "Stream 0");

    AudioStreamBasicDescription format{};
    UInt32 used = 0;
    const AudioObjectPropertyAddress virtualFormat = Addr('sfmt');
    ASSERT_EQ(host->GetPropertyData(host.driver, micStreams[0], 0, &virtualFormat, 0, nullptr, sizeof format,
                                    &used, &format),
              0);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mFormatID, UInt32{'lpcm'});
    // 9 is the float flag, 1, plus the packed flag, 8. Two channels of 32-bit samples make 2 x 4 =
    // 8 bytes per frame.
    EXPECT_EQ(format.mFormatFlags, 9u);
    EXPECT_EQ(format.mBytesPerFrame, 8u);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
}

TEST_F(DriverTest, PropertyStoreFollowsTheRulesOfScopesSizesAndWrites)
{
    // Made before the calls under test, because only lines logged during its life reach its file.
    LogCapture log;
    const auto [mic, output] = CreatePair("cam");
    static_cast<void>(output);
    // 'uid ' exists in the global map only; any scope other than input and output finds it.
    const AudioObjectPropertyAddress anyUID = Addr('uid ', kWildcard);
    EXPECT_TRUE(host->HasProperty(host.driver, mic, 0, &anyUID));
    const AudioObjectPropertyAddress inputUID = Addr('uid ', kInput);
    EXPECT_FALSE(host->HasProperty(host.driver, mic, 0, &inputUID));

    // A buffer one byte short is refused, and the log line says the value exists.
    const AudioObjectPropertyAddress rate = Addr('nsrt');
    Float64 value = 0;
    UInt32 used = 0;
    // The value is a Float64 of 8 bytes, so 7 is the largest size that must still fail.
    EXPECT_EQ(host->GetPropertyData(host.driver, mic, 0, &rate, 0, nullptr, 7, &used, &value),
              kAudioHardwareUnknownPropertyError);
    EXPECT_TRUE(log.Contains("kAudioDevicePropertyNominalSampleRate count(1) size 7")) << log.Text();

    // A settable UInt32 takes 4 bytes and nothing else; a String takes nothing.
    const AudioObjectPropertyAddress ring = Addr('ring');
    const UInt32 four = 512;
    EXPECT_EQ(host->SetPropertyData(host.driver, mic, self, &ring, 0, nullptr, 4, &four), 0);
    EXPECT_EQ(host.GetUInt32(mic, 'ring'), 512u);
    // The number would fit in a UInt32; it is the size of 8 that gets it refused, as the size has
    // to match exactly and not just suffice.
    const UInt64 eight = 1024;
    EXPECT_EQ(host->SetPropertyData(host.driver, mic, self, &ring, 0, nullptr, 8, &eight),
              kAudioHardwareUnknownPropertyError);
    EXPECT_TRUE(log.Contains("property Type_UInt32")) << log.Text();
    const AudioObjectPropertyAddress name = Addr('lnam');
    // The size is right for a string reference, so the refusal is down to the property's type.
    CFStringRef newName = CFSTR("renamed");
    EXPECT_EQ(host->SetPropertyData(host.driver, mic, self, &name, 0, nullptr, sizeof newName, &newName),
              kAudioHardwareUnknownPropertyError);
    EXPECT_TRUE(log.Contains("property Type_String")) << log.Text();
    // Unknown selectors are named by their characters.
    const AudioObjectPropertyAddress unknown = Addr('zzzz');
    EXPECT_FALSE(host->HasProperty(host.driver, mic, 0, &unknown));
    EXPECT_TRUE(log.Contains("kAudioHardwareUnknownPropertyError zzzz")) << log.Text();
    // Owner and class are not settable.
    Boolean settable = true;
    const AudioObjectPropertyAddress owner = Addr('stdv');
    EXPECT_EQ(host->IsPropertySettable(host.driver, mic, 0, &owner, &settable), 0);
    EXPECT_FALSE(settable);
}

// One IO cycle's description at sample time `sample` for both reading and writing.
AudioServerPlugInIOCycleInfo Cycle(UInt64 counter, Float64 sample,
                                   UInt32 flags = kAudioTimeStampSampleHostTimeValid)
{
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = counter;
    info.mNominalIOBufferFrameSize = 512;
    // All three times get the same stamp, so a write and a read made with the same `sample` refer
    // to the same frames whichever time the driver uses.
    for (AudioTimeStamp* t : {&info.mInputTime, &info.mOutputTime, &info.mCurrentTime}) {
        t->mSampleTime = sample;
        t->mFlags = flags;
    }
    return info;
}

TEST_F(DriverTest, OutputDeviceLoopsIntoTheMicrophone)
{
    const auto [mic, output] = CreatePair("cam");
    const AudioObjectID micStream = mic + 1, outStream = output + 1;

    struct WillDo
    {
        AudioObjectID device;
        UInt32 operation;
        bool willDo;
    };
    for (const WillDo& w : {WillDo{mic, 'read', true}, WillDo{mic, 'rite', false},
                            WillDo{output, 'rite', true}, WillDo{output, 'read', false}}) {
        // Both results start as the opposite of what is expected, so an answer the driver never
        // wrote cannot pass.
        Boolean willDo = !w.willDo, inPlace = false;
        EXPECT_EQ(host->WillDoIOOperation(host.driver, w.device, 1, w.operation, &willDo, &inPlace), 0);
        EXPECT_EQ(bool(willDo), w.willDo);
        EXPECT_TRUE(inPlace);
    }

    // 512 frames of 2 channels make 1024 floats. The played samples run from 0 to 1023/1024, so -1
    // in `heard` can only mean that nothing was written there.
    std::vector<float> played(512 * 2), heard(512 * 2, -1.0f);
    for (size_t i = 0; i < played.size(); ++i)
        played[i] = static_cast<float>(i) / 1024.0f;
    AudioServerPlugInIOCycleInfo write = Cycle(1, 10000);
    // Client 7 was never added to the output device: unlike the reads below, a write does not need
    // a known client.
    EXPECT_EQ(
        host->DoIOOperation(host.driver, output, outStream, 7, 'rite', 512, &write, played.data(), nullptr),
        0);
    // Each device works in one direction only, and the stream must belong to the device named: the
    // microphone's stream on the output device is a bad object.
    EXPECT_EQ(
        host->DoIOOperation(host.driver, output, outStream, 7, 'read', 512, &write, played.data(), nullptr),
        kAudioHardwareIllegalOperationError);
    EXPECT_EQ(
        host->DoIOOperation(host.driver, output, micStream, 7, 'rite', 512, &write, played.data(), nullptr),
        kAudioHardwareBadObjectError);

    // Reads are for clients the host added, at a valid sample time.
    AudioServerPlugInIOCycleInfo read = Cycle(1, 10000);
    EXPECT_EQ(host->DoIOOperation(host.driver, mic, micStream, 3, 'read', 512, &read, heard.data(), nullptr),
              kAudioHardwareUnspecifiedError);
    const AudioServerPlugInClientInfo client{3, self, true, CFSTR("test.recorder")};
    EXPECT_EQ(host->AddDeviceClient(host.driver, mic, &client), 0);
    // Only the host time is flagged as valid, so the sample time says nothing about where to read,
    // even though it holds 10000.
    AudioServerPlugInIOCycleInfo noSampleTime = Cycle(1, 10000, kAudioTimeStampHostTimeValid);
    EXPECT_EQ(host->DoIOOperation(host.driver, mic, micStream, 3, 'read', 512, &noSampleTime, heard.data(),
                                  nullptr),
              kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(heard[0], -1.0f); // untouched
    EXPECT_EQ(host->DoIOOperation(host.driver, mic, micStream, 3, 'rite', 512, &read, heard.data(), nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host->DoIOOperation(host.driver, mic, micStream, 3, 'read', 512, &read, heard.data(), nullptr),
              0);
    // The read uses the sample time of the write, 10000, and must return the same frames bit for
    // bit. None of the refused calls in between may have disturbed them.
    EXPECT_EQ(heard, played);
    EXPECT_EQ(host->RemoveDeviceClient(host.driver, mic, &client), 0);
    // Removing the client takes the right to read away again, with the same error as before it was
    // added.
    EXPECT_EQ(host->DoIOOperation(host.driver, mic, micStream, 3, 'read', 512, &read, heard.data(), nullptr),
              kAudioHardwareUnspecifiedError);
}

TEST_F(DriverTest, DeviceRunsWhileAnyClientThatStartedItRuns)
{
    const auto [mic, output] = CreatePair("cam");
    static_cast<void>(output);
    // Taken once the pair exists, so that only changes caused by starting and stopping are
    // counted.
    const int changes = host.ChangeCount(mic, 'goin');
    EXPECT_EQ(host->StartIO(host.driver, mic, 1), 0);
    EXPECT_EQ(host->StartIO(host.driver, mic, 2), 0);
    EXPECT_EQ(host.GetUInt32(mic, 'goin'), 1u);
    // Two starts give one announcement, since only the first changes the state. The count is read
    // without draining the main queue, so the announcement must be made before StartIO returns.
    EXPECT_EQ(host.ChangeCount(mic, 'goin'), changes + 1);
    EXPECT_EQ(host->StopIO(host.driver, mic, 1), 0);
    EXPECT_EQ(host.GetUInt32(mic, 'goin'), 1u);      // client 2 still reads
    EXPECT_EQ(host->StopIO(host.driver, mic, 3), 0); // never started: changes nothing
    EXPECT_EQ(host.GetUInt32(mic, 'goin'), 1u);
    EXPECT_EQ(host->StopIO(host.driver, mic, 2), 0);
    EXPECT_EQ(host.GetUInt32(mic, 'goin'), 0u);
    // The running clients went {1}, {1, 2}, {2}, {2}, {}: the state turned on once and off once,
    // which makes two announcements in all.
    EXPECT_EQ(host.ChangeCount(mic, 'goin'), changes + 2);
}

} // namespace

// The client calls on the in-process fake (as the application's tests will use them), the
// listener rules the backends share, the PulseAudio source names, and the calls without server.
#include <CoreAudio/CoreAudio.h>
#include <pyxa_coreaudio/AudioBackend.h>
#include <pyxa_coreaudio/ClientCalls.h>
#include <pyxa_coreaudio/FakeAudioSystem.h>
#include <pyxa_coreaudio/PulseSourceName.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace pyxa_coreaudio;

namespace {

// Fixes scope to global and element to main, so the addresses in these tests differ only in their
// selector. A four-character literal such as 'cmdc' converts to the 32-bit selector.
AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector)
{
    return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal,
                                      kAudioObjectPropertyElementMain};
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own fake,
// without devices, listeners or recorded writes from another test. The client calls take no
// backend argument and reach the fake through the one set in SetUp.
class FakeBackend : public ::testing::Test
{
protected:
    void SetUp() override { SetAudioBackend(fake); }
    // Withdraws the fake, because the RemoteBackend test below uses no fixture and expects its
    // calls to find no server.
    void TearDown() override { SetAudioBackend(nullptr); }
    std::shared_ptr<FakeAudioSystem> fake = std::make_shared<FakeAudioSystem>();
};

// Passed by address as a listener's client data, so it has to outlive its registration.
struct Counter
{
    std::atomic<int> calls{0};
    std::atomic<UInt32> lastSelector{0};
    static OSStatus Listener(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses,
                             void* data)
    {
        auto* c = static_cast<Counter*>(data);
        // Adds the number of changed addresses, not the number of invocations: one call that
        // reports two addresses counts as 2.
        c->calls += static_cast<int>(count);
        c->lastSelector = addresses[0].mSelector;
        return 0;
    }
};

TEST_F(FakeBackend, ServesTheApplicationsCallsAndRecordsItsCommands)
{
    const AudioObjectID plugIn = fake->AddPlugIn("com.example.driver");
    fake->DeclareValueProperty(plugIn, 'cmdc');
    fake->SetProperty(plugIn, 'epvb', CFSTR("1.0"));
    EXPECT_EQ(TranslateToObject(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.example.driver"),
              plugIn);
    // An unknown bundle identifier translates to object 0.
    EXPECT_EQ(TranslateToObject(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "other"), 0u);

    CFStringRef version = nullptr;
    // The size goes in as the capacity of the buffer. The property's data is the string reference
    // itself, so that capacity is the size of a pointer.
    UInt32 size = sizeof version;
    const AudioObjectPropertyAddress versionAddress = Addr('epvb');
    ASSERT_EQ(AudioObjectGetPropertyData(plugIn, &versionAddress, 0, nullptr, &size, &version), 0);
    EXPECT_EQ(CFStringCompare(version, CFSTR("1.0"), 0), kCFCompareEqualTo);
    // A Core Foundation value read from a property comes with a reference that the caller must
    // release.
    CFRelease(version);

    Counter devices;
    const AudioObjectPropertyAddress list = Addr(kAudioHardwarePropertyDevices);
    // Registered before the write below creates a device, so that this one addition is what gets
    // counted.
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, Counter::Listener, &devices),
              0);
    // The handler adds the device while the set call is still running, which lets the checks after
    // that call look for it without waiting.
    fake->OnWrite([&](const FakeAudioSystem::Write& w) {
        if (w.address.mSelector == 'cmdc')
            fake->AddDevice("aud_cam", "Cam", true, false);
        return kAudioHardwareNoError;
    });
    CFMutableDictionaryRef command = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(command, CFSTR("cmd"), CFSTR("create_device"));
    const AudioObjectPropertyAddress cmdc = Addr('cmdc');
    EXPECT_EQ(AudioObjectSetPropertyData(plugIn, &cmdc, 0, nullptr, sizeof command, &command), 0);
    // Dropped before the recorded write is inspected: the type check below works only if the
    // record holds its own reference to the dictionary.
    CFRelease(command);
    const std::vector<FakeAudioSystem::Write> writes = fake->Writes();
    // An assertion rather than an expectation, since the following lines index the first write.
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_TRUE(writes[0].value);
    EXPECT_EQ(CFGetTypeID(writes[0].value->get()), CFDictionaryGetTypeID());
    EXPECT_EQ(devices.calls, 1);
    const AudioObjectID mic = TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_cam");
    EXPECT_NE(mic, 0u);

    Counter running;
    const AudioObjectPropertyAddress gone = Addr(kAudioDevicePropertyDeviceIsRunningSomewhere);
    ASSERT_EQ(AudioObjectAddPropertyListener(mic, &gone, Counter::Listener, &running), 0);
    fake->SetRunningSomewhere(mic, true);
    EXPECT_EQ(running.calls, 1);
    UInt32 value = 0;
    // Set again because the variable last described a string reference, while this property is a
    // UInt32 of 4 bytes.
    size = sizeof value;
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &gone, 0, nullptr, &size, &value), 0);
    EXPECT_EQ(value, 1u);
    // Removal names the same object, address, function and data pointer as the registration. The
    // next change must then leave the count at 1, and a second removal finds nothing and reports
    // an error.
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &gone, Counter::Listener, &running), 0);
    fake->SetRunningSomewhere(mic, false);
    EXPECT_EQ(running.calls, 1);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &gone, Counter::Listener, &running),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioObjectGetPropertyData(4242, &gone, 0, nullptr, &size, &value),
              kAudioHardwareBadObjectError);
    // The counter is a local variable, so its listener has to go before the test returns.
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, Counter::Listener, &devices);
}

TEST_F(FakeBackend, RunsStartedIOProcsOnly)
{
    const AudioObjectID output = fake->AddDevice("aud_cam_source", "Cam_source", false, true);
    struct Tone
    {
        int calls = 0;
        static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                             const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp* outputTime,
                             void* data)
        {
            ++static_cast<Tone*>(data)->calls;
            // The device has no input side, so the list is empty and its first buffer must not be
            // read.
            EXPECT_EQ(in->mNumberBuffers, 0u);
            auto* samples = static_cast<float*>(out->mBuffers[0].mData);
            // Copying the time stamp into the first sample shows that both the stamp and the
            // buffer pass through the cycle: a sample time of 7 comes back as 7.0f.
            samples[0] = static_cast<float>(outputTime->mSampleTime);
            return 0;
        }
    } tone;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(output, Tone::Proc, &tone, &proc), 0);
    AudioTimeStamp t{};
    t.mSampleTime = 7;
    EXPECT_EQ(fake->RunIOCycle(output, 4, t, t, t)[0], 0.0f); // not started
    ASSERT_EQ(AudioDeviceStart(output, proc), 0);
    EXPECT_TRUE(fake->IsStarted(output));
    EXPECT_EQ(fake->RunIOCycle(output, 4, t, t, t)[0], 7.0f);
    ASSERT_EQ(AudioDeviceStop(output, proc), 0);
    fake->RunIOCycle(output, 4, t, t, t);
    // Three cycles ran: before the start, while started and after the stop. Only the middle one
    // may reach the procedure.
    EXPECT_EQ(tone.calls, 1);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(output, proc), 0);
    EXPECT_EQ(AudioDeviceStart(output, proc), kAudioHardwareIllegalOperationError);
}

// A listener that takes its time: removal from another thread waits for it; removal from inside
// it does not.
TEST_F(FakeBackend, ListenerIsNeverCalledAfterItsRemovalReturns)
{
    const AudioObjectID device = fake->AddDevice("aud_x", "X", true, false);
    struct Slow
    {
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
        static OSStatus Proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data)
        {
            auto* s = static_cast<Slow*>(data);
            // Only the first call blocks. A promise can be fulfilled only once, so repeating this
            // block would throw.
            if (++s->calls == 1) {
                s->entered.set_value();
                s->release.get_future().wait();
            }
            // Set last, so a removal that returned too early could still see false.
            s->finished = true;
            return 0;
        }
    } slow;
    const AudioObjectPropertyAddress name = Addr(kAudioObjectPropertyName);
    ASSERT_EQ(AudioObjectAddPropertyListener(device, &name, Slow::Proc, &slow), 0);
    // Needs its own thread, because the listener blocks until this test releases it further down.
    std::thread notifier([&] { fake->NotifyChanged(device, kAudioObjectPropertyName); });
    // Makes sure the listener is already running; otherwise the removal could finish first and the
    // timeout check would fail.
    slow.entered.get_future().wait();
    // The async policy is required: a deferred task would not start until get(), and wait_for
    // would report deferred instead of timeout.
    auto removal = std::async(std::launch::async, [&] {
        return AudioObjectRemovePropertyListener(device, &name, Slow::Proc, &slow);
    });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    slow.release.set_value();
    EXPECT_EQ(removal.get(), 0);
    EXPECT_TRUE(slow.finished);
    notifier.join();
    fake->NotifyChanged(device, kAudioObjectPropertyName);
    EXPECT_EQ(slow.calls, 1);

    struct SelfRemoving
    {
        AudioObjectID device;
        int calls = 0;
        static OSStatus Proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data)
        {
            auto* s = static_cast<SelfRemoving*>(data);
            ++s->calls;
            const AudioObjectPropertyAddress a = Addr(kAudioObjectPropertyName);
            // Runs inside the notification being delivered, so a removal that waited for the
            // running listener would wait for itself forever.
            EXPECT_EQ(AudioObjectRemovePropertyListener(s->device, &a, Proc, s), 0);
            return 0;
        }
    } self{device};
    ASSERT_EQ(AudioObjectAddPropertyListener(device, &name, SelfRemoving::Proc, &self), 0);
    fake->NotifyChanged(device, kAudioObjectPropertyName);
    fake->NotifyChanged(device, kAudioObjectPropertyName);
    EXPECT_EQ(self.calls, 1);
}

// "pyxa.<readable>.<8 hex digits>" with nothing but letters, digits, '_' and '-' in between.
bool IsSourceName(const std::string& name, const std::string& readable)
{
    // 5 characters for "pyxa." and 9 for the dot and hex digits, so "aud_Studio-1" (12) needs 26.
    // Checking the size first keeps the later index within the string.
    if (name.size() != 5 + readable.size() + 9 || name.compare(0, 5, "pyxa.") != 0 ||
        name.compare(5, readable.size(), readable) != 0 || name[5 + readable.size()] != '.')
        return false;
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : readable)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return name.find_first_not_of("0123456789abcdef", 6 + readable.size()) == std::string::npos;
}

TEST(PulseSourceName, IsSafeDistinctAndStable)
{
    const std::string plain = PulseSourceNameForDevice("aud_Studio-1");
    EXPECT_TRUE(IsSourceName(plain, "aud_Studio-1")) << plain;
    EXPECT_EQ(PulseSourceNameForDevice("aud_Studio-1"), plain);
    const std::string odd = PulseSourceNameForDevice("aud_Cam \"1\" ../x;y=z");
    // Each disallowed character becomes one '_' and runs are not merged: the quote, space, two
    // dots and slash after the 1 give five.
    EXPECT_TRUE(IsSourceName(odd, "aud_Cam__1_____x_y_z")) << odd;
    // UIDs that differ only in replaced characters, or beyond the readable part, still differ.
    EXPECT_NE(PulseSourceNameForDevice("aud_a b"), PulseSourceNameForDevice("aud_a:b"));
    const std::string longUID(100, 'x');
    EXPECT_NE(PulseSourceNameForDevice(longUID + "1"), PulseSourceNameForDevice(longUID + "2"));
    // The readable part is cut to at most 48 characters, so the whole name stays within 62.
    EXPECT_LE(PulseSourceNameForDevice(longUID).size(), 5u + 48u + 9u);
}

TEST(RemoteBackend, CallsWithoutAServerFailAsNotRunning)
{
    char folder[] = "/tmp/pyxa-coreaudio-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Points the client at a new, empty folder, so a server already running on the machine cannot
    // answer these calls.
    setenv("PYXA_RUNTIME_DIR", folder, 1);
    const AudioObjectPropertyAddress devices = Addr(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
              kAudioHardwareNotRunningError);
    // A Boolean result has no room for an error code, so the failed connection shows as an absent
    // property.
    EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &devices));
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_NE(AudioDeviceCreateIOProcID(
                  2,
                  [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; },
                  nullptr, &proc),
              0);
    // Null size and data pointers give a different error from the missing server, even though no
    // server is there.
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, nullptr, nullptr),
              kAudioHardwareIllegalOperationError);
    rmdir(folder);
}

} // namespace

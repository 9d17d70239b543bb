// The audio server in the test process with the real driver, reached through the client calls
// over its socket, as the application and recording programs reach it.
#include "AudioServer.h"
#include "PulseBridge.h"
#include "PyxaAudioBundle.h"
#include "ServerHarness.h"

#include <pyxa_coreaudio/Protocol.h>
#include <pyxa_coreaudio/Wire.h>
#include <support/Process.h>
#include <support/RawClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace server_test;
using pyxa_audio_server::AudioServer;

namespace {

// Gives each test a fresh server in this process, with one driver loaded, and keeps the runtime
// folder and the queue pump for the whole suite. Tests send commands to the driver's `plugIn`
// object and look its devices up by UID: uuid "desk" gives the microphone "aud_desk" and the
// output "aud_desk_source", and what is played into the output is recorded from the microphone.
class AudioServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Folder = new std::string(MakeRuntimeFolder());
        s_Pump = new MainQueuePump();
    }
    static void TearDownTestSuite()
    {
        // The last test's server has been reset in TearDown by now, so nothing of it still needs
        // the pump or the folder.
        delete s_Pump;
        std::string command = "rm -rf '" + *s_Folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        delete s_Folder;
    }

    // /proc/self/exe is the test program itself, so commands sent from this process are trusted.
    void SetUp() override { Start({"/proc/self/exe"}); }

    // Also called from a test that needs another trust list; it then replaces the server SetUp
    // made.
    void Start(std::vector<std::string> trusted)
    {
        // The old server ends before the new one starts, so the two never run side by side in this
        // process.
        server.reset();
        AudioServer::Options options;
        options.pluginFolder = PYXA_HAL_DIR;
        options.trustedExecutables = std::move(trusted);
        // Keeps the tests independent of any pulse server on the machine.
        options.pulseBridge = false;
        // A loaded machine can hold a thread back for a while: the output device waits for its
        // clients up to 12 cycles, and the microphone trails by more than that.
        options.io.inputOffsetFrames = 8192;
        options.io.clientDeadlineCycles = 12;
        std::string error;
        server = AudioServer::Start(options, &error);
        ASSERT_TRUE(server) << error;
        ASSERT_EQ(server->DriverCount(), 1u);
        // Looked up after each start, because object ids are the server's own and an id from the
        // server before may mean nothing here.
        plugIn = Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, PYXA_AUDIO_BUNDLE_ID);
        ASSERT_NE(plugIn, 0u);
    }

    void TearDown() override
    {
        // `plugIn` is still 0 when the first start failed. The command's result is not checked,
        // since a server that trusts nobody refuses it.
        if (plugIn)
            Command(plugIn, {{"cmd", "destroy_all_devices"}});
        server.reset();
    }

    static std::string* s_Folder;
    static MainQueuePump* s_Pump;
    std::unique_ptr<AudioServer> server;
    AudioObjectID plugIn = 0;
    // An int, as the "pid" value of the connect command is given.
    const int self = static_cast<int>(getpid());
};
std::string* AudioServerTest::s_Folder = nullptr;
MainQueuePump* AudioServerTest::s_Pump = nullptr;

TEST_F(AudioServerTest, SystemObjectFindsThePlugInAndItsValuesCrossAsTheirTypes)
{
    // An unknown bundle name comes out as 0, which the tests read as "no such object".
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "no.such.driver"), 0u);
    // The application asks the size of the translation before it translates.
    const AudioObjectPropertyAddress translate = Addr(kAudioHardwarePropertyTranslateBundleIDToPlugIn);
    UInt32 translationSize = 0;
    EXPECT_EQ(
        AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &translate, 0, nullptr, &translationSize),
        0);
    EXPECT_EQ(translationSize, sizeof(AudioObjectID));
    EXPECT_EQ(GetString(plugIn, 'epvb'), "1.0");
    EXPECT_EQ(GetString(plugIn, 'cmdc'), "This is not a property you are looking for");
    EXPECT_EQ(GetString(plugIn, 'lnam'), PYXA_AUDIO_BUNDLE_ID);
    EXPECT_EQ(GetUInt32(plugIn, 'clas'), UInt32{'aplg'});
    EXPECT_EQ(GetUInt32(kAudioObjectSystemObject, 'clas'), UInt32{'asys'});
    // The driver brings no devices of its own; they appear with create_device.
    EXPECT_TRUE(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty());
    EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyPlugInList),
              std::vector<AudioObjectID>{plugIn});
    const AudioObjectPropertyAddress version = Addr('epvb');
    EXPECT_TRUE(AudioObjectHasProperty(plugIn, &version));
    Boolean settable = false;
    EXPECT_EQ(AudioObjectIsPropertySettable(plugIn, &version, &settable), 0);
    EXPECT_TRUE(settable);
    // A selector the object does not know and an object that does not exist give different errors,
    // so a caller can tell them apart.
    const AudioObjectPropertyAddress nothing = Addr('zzzz');
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(plugIn, &nothing, 0, nullptr, &size),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(0x7F000002, &version, 0, nullptr, &size),
              kAudioHardwareBadObjectError);
}

TEST_F(AudioServerTest, CommandsReachTheDriverAsDictionariesWithTheWritersProcess)
{
    // Listens before the first command, so the change that create_device causes cannot be missed.
    ChangeCounter systemDevices(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // Being trusted is not enough: the pid in the command must be that of the process that sends
    // it, so the neighbouring number is refused and the own one taken.
    EXPECT_EQ(Command(plugIn, {{"cmd", "connect"}, {"pid", self + 1}}), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(Command(plugIn, {{"cmd", "connect"}, {"pid", self}}), 0);
    EXPECT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Desk (Wireless)"}, {"uuid", "desk"}}), 0);
    // The new device list is announced apart from the command's reply, so the lookups below wait
    // for the announcement.
    ASSERT_TRUE(WaitFor([&] { return systemDevices.Count() > 0; }));
    const AudioObjectID mic = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_desk");
    const AudioObjectID output = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_desk_source");
    ASSERT_NE(mic, 0u);
    ASSERT_NE(output, 0u);
    // One create_device makes a pair, and the comparison includes the order: microphone first,
    // then output. The system object and the plug-in must list the same ids.
    EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              (std::vector<AudioObjectID>{mic, output}));
    EXPECT_EQ(GetIDs(plugIn, 'dev#'), (std::vector<AudioObjectID>{mic, output}));
    EXPECT_EQ(GetString(mic, 'lnam'), "Desk (Wireless)");
    EXPECT_EQ(GetString(output, 'lnam'), "Desk (Wireless)_source");
    EXPECT_EQ(GetUInt32(mic, 'stdv'), plugIn); // owners are in the server's ids too
    const std::vector<AudioObjectID> streams = GetIDs(mic, 'stm#', kAudioObjectPropertyScopeInput);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(GetUInt32(streams[0], 'stdv'), mic);
    // Reads 0 while nobody records; the loop test below sees it turn to 1 and back.
    EXPECT_EQ(GetUInt32(mic, 'gone'), 0u);

    // The icon crosses as a URL.
    const AudioObjectPropertyAddress icon = Addr('icon');
    // The caller owns the object it gets here and has to release it.
    CFTypeRef url = nullptr;
    UInt32 size = sizeof url;
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &icon, 0, nullptr, &size, &url), 0);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(CFGetTypeID(url), CFURLGetTypeID());
    CFRelease(url);

    // Creating the pair has already raised the count, so the wait below is for a change beyond
    // this value, not for the first one.
    const int before = systemDevices.Count();
    EXPECT_EQ(Command(plugIn, {{"cmd", "destroy_device"}, {"uuid", "desk"}}), 0);
    ASSERT_TRUE(WaitFor([&] { return systemDevices.Count() > before; }));
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_desk"), 0u);
}

TEST_F(AudioServerTest, ProgramsTheServerDoesNotTrustAreRefused)
{
    // Replaces the server from SetUp with one that trusts no program, this one included.
    Start({});
    EXPECT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "X"}, {"uuid", "x"}}),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(Command(plugIn, {{"cmd", "connect"}, {"pid", self}}), kAudioHardwareIllegalOperationError);
    // Reading is still allowed, and it shows that the refused command made no device.
    EXPECT_TRUE(GetIDs(plugIn, 'dev#').empty());
}

// The sound of the test: each frame carries its number, so a recording shows every frame lost,
// repeated or reordered.
struct Player
{
    // Atomic, because the IO thread writes these while the test's thread polls them.
    std::atomic<uint64_t> played{0};
    std::atomic<int> cycles{0};
    std::atomic<bool> timesValid{true};

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                         const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp* outputTime,
                         void* data)
    {
        auto* p = static_cast<Player*>(data);
        // The flag constant joins the sample time and host time bits, so the masked value is
        // compared with the whole constant; a test for non-zero would pass with one bit alone. The
        // output must also be due later than now, and an output device must hand over no input
        // buffers.
        if ((outputTime->mFlags & kAudioTimeStampSampleHostTimeValid) != kAudioTimeStampSampleHostTimeValid ||
            outputTime->mSampleTime <= now->mSampleTime || input->mNumberBuffers != 0)
            p->timesValid = false;
        auto* samples = static_cast<float*>(output->mBuffers[0].mData);
        // A frame is two interleaved floats, 8 bytes, so a buffer of 4096 bytes holds 512 frames.
        const size_t frames = output->mBuffers[0].mDataByteSize / 8;
        for (size_t i = 0; i < frames; ++i) {
            // Counts from 1, so the first frame is 0.000001 and not 0, which the test reads as
            // silence. The number wraps at a million, and a float below 1 is fine enough to give
            // all six digits back when rounded.
            const uint64_t n = ++p->played;
            samples[2 * i] = static_cast<float>(n % 1000000) / 1000000.0f;
            samples[2 * i + 1] = -samples[2 * i];
        }
        ++p->cycles;
        return 0;
    }
};

struct Recorder
{
    // Guards the fields below while the IO thread fills them; a test that reads them directly
    // takes it too.
    std::mutex mutex;
    std::vector<float> left;
    std::vector<double> blockTimes;
    uint64_t breaks = 0;
    // Negative until the first block has come, so that block is not compared with anything.
    double next = -1;

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp*,
                         void* data)
    {
        auto* r = static_cast<Recorder*>(data);
        const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
        const size_t frames = input->mBuffers[0].mDataByteSize / 8;
        std::lock_guard<std::mutex> lock(r->mutex);
        // A microphone must hand over no output buffers and must stamp its input with a sample
        // time; either failing counts as a break.
        if (output->mNumberBuffers != 0 || !(inputTime->mFlags & kAudioTimeStampSampleTimeValid))
            ++r->breaks;
        // Each block has to start where the last one ended: after a block at 1000 with 512 frames
        // the next must be stamped 1512.
        if (r->next >= 0 && inputTime->mSampleTime != r->next)
            ++r->breaks;
        r->next = inputTime->mSampleTime + static_cast<double>(frames);
        for (size_t i = 0; i < frames; ++i)
            r->left.push_back(samples[2 * i]);
        return 0;
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return left.size();
    }
};

// A recording program starts on `mic`, gets a tenth of a second and stops.
void ExpectRecords(AudioObjectID mic)
{
    Recorder recorder;
    AudioDeviceIOProcID recording = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Recorder::Proc, &recorder, &recording), 0);
    ASSERT_EQ(AudioDeviceStart(mic, recording), 0);
    // Asks only that 4800 frames arrive, not what is in them, so silence will do and no player is
    // needed.
    EXPECT_TRUE(WaitFor([&] { return recorder.Size() >= 4800; }));
    // `recorder` is local to this function and the IO proc writes into it, so IO has to end before
    // the function returns.
    EXPECT_EQ(AudioDeviceStop(mic, recording), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, recording), 0);
}

TEST_F(AudioServerTest, SoundPlayedIntoTheHiddenDeviceIsRecordedFromTheMicrophoneWhole)
{
    ChangeCounter systemDevices(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Loop"}, {"uuid", "loop"}}), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_loop") != 0; }));
    const AudioObjectID mic = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_loop");
    const AudioObjectID output = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_loop_source");

    Player player;
    AudioDeviceIOProcID playing = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(output, Player::Proc, &player, &playing), 0);
    ASSERT_EQ(AudioDeviceStart(output, playing), 0);
    // The sound is running before the microphone starts, which keeps the silence at the head of
    // the recording short.
    ASSERT_TRUE(WaitFor([&] { return player.cycles > 0; }));
    EXPECT_EQ(GetUInt32(output, 'goin'), 1u);

    // Made before recording starts, so the start gives the first change and the stop the second.
    ChangeCounter running(mic, 'gone');
    Recorder recorder;
    AudioDeviceIOProcID recording = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Recorder::Proc, &recorder, &recording), 0);
    ASSERT_EQ(AudioDeviceStart(mic, recording), 0);
    EXPECT_TRUE(WaitFor([&] { return running.Count() >= 1; }));
    EXPECT_EQ(GetUInt32(mic, 'gone'), 1u);
    ASSERT_TRUE(WaitFor([&] { return recorder.Size() >= 48000; }));
    ASSERT_EQ(AudioDeviceStop(mic, recording), 0);
    EXPECT_TRUE(WaitFor([&] { return running.Count() >= 2; }));
    EXPECT_EQ(GetUInt32(mic, 'gone'), 0u);
    // The microphone was stopped first: had the player ended earlier, silence at the tail of the
    // recording would count as skips below.
    ASSERT_EQ(AudioDeviceStop(output, playing), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, recording), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(output, playing), 0);
    EXPECT_TRUE(player.timesValid);

    // After the first frame of sound every frame follows the one before.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.breaks, 0u);
    size_t first = 0;
    // Passes over the frames recorded before any sound arrived.
    while (first < recorder.left.size() && recorder.left[first] == 0.0f)
        ++first;
    // Makes sure that more than 24000 frames are left to compare, so that a recording of mere
    // silence cannot pass.
    ASSERT_LT(first + 24000, recorder.left.size());
    // Turns a sample back into its frame number: 0.000042 becomes 42.
    long previous = std::lrint(recorder.left[first] * 1000000.0);
    size_t skips = 0;
    for (size_t i = first + 1; i < recorder.left.size(); ++i) {
        const long n = std::lrint(recorder.left[i] * 1000000.0);
        // 7, 8, 10 counts one skip, and so does 7, 8, 8. After 999999 the expected number is 0,
        // where the player's count wraps. Since `previous` follows whatever was heard, one gap is
        // counted once and not for each later frame.
        skips += n != (previous + 1) % 1000000;
        previous = n;
    }
    EXPECT_EQ(skips, 0u) << "of " << recorder.left.size() - first << " frames";
}

// Each frame played carries the sample time it is played for; each recorded frame should carry
// the sample time the microphone stamps it with (both devices of a pair run on one clock).
struct StampedPlayer
{
    std::atomic<int> cycles{0};

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp* outputTime, void* data)
    {
        auto* samples = static_cast<float*>(output->mBuffers[0].mData);
        const size_t frames = output->mBuffers[0].mDataByteSize / 8;
        // The stamp comes from the time the buffer is due, not from a running count, so a skipped
        // cycle does not shift the frames after it.
        const auto first = static_cast<int64_t>(outputTime->mSampleTime);
        for (size_t i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] = Stamp(first + static_cast<int64_t>(i));
        ++static_cast<StampedPlayer*>(data)->cycles;
        return 0;
    }
    // Runs from 1 to 999999 millionths and is never 0, which leaves 0 to mean "nothing played".
    // Time 0 gives 0.000001, time 24000 gives 0.024001, and time 999999 starts again at 0.000001.
    static float Stamp(int64_t sampleTime) { return static_cast<float>(1 + sampleTime % 999999) / 1e6f; }
};

struct StampedRecorder
{
    std::mutex mutex;
    // `heard` counts frames with sound and `misplaced` those among them with the wrong stamp.
    // Details are kept for the first misplaced frame alone, for the failure message.
    uint64_t heard = 0, misplaced = 0;
    int64_t firstMisplaced = 0, itsStamp = 0;

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* data)
    {
        auto* r = static_cast<StampedRecorder*>(data);
        const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
        const size_t frames = input->mBuffers[0].mDataByteSize / 8;
        const auto first = static_cast<int64_t>(inputTime->mSampleTime);
        std::lock_guard<std::mutex> lock(r->mutex);
        for (size_t i = 0; i < frames; ++i) {
            if (samples[2 * i] == 0.0f)
                continue; // not played (yet)
            ++r->heard;
            const int64_t stamp = first + static_cast<int64_t>(i);
            // Both sides come from the same function, so sound that crosses unchanged is equal to
            // the last bit and needs no tolerance. The count goes up only on a mismatch, and the
            // details are stored when it was 0 before.
            if (samples[2 * i] != StampedPlayer::Stamp(stamp) && r->misplaced++ == 0) {
                r->firstMisplaced = stamp;
                // Undoes Stamp: 0.024001 gives 24001, less one is 24000. It is the time played for
                // modulo 999999, so for later times compare it with the remainder of
                // `firstMisplaced`.
                r->itsStamp = std::lrint(samples[2 * i] * 1e6) - 1;
            }
        }
        return 0;
    }
};

TEST_F(AudioServerTest, SoundIsRecordedWithTheTimeItWasPlayedFor)
{
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Stamp"}, {"uuid", "stamp"}}), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_stamp") != 0; }));
    const AudioObjectID mic = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_stamp");
    const AudioObjectID output = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_stamp_source");
    StampedPlayer player;
    StampedRecorder recorder;
    AudioDeviceIOProcID playing = nullptr, recording = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(output, StampedPlayer::Proc, &player, &playing), 0);
    ASSERT_EQ(AudioDeviceStart(output, playing), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, StampedRecorder::Proc, &recorder, &recording), 0);
    ASSERT_EQ(AudioDeviceStart(mic, recording), 0);
    // Waits for 24000 frames with sound in them; silence is not counted, so the test cannot pass
    // without having compared anything.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.heard >= 24000;
    }));
    ASSERT_EQ(AudioDeviceStop(mic, recording), 0);
    // The order of the two stops does not matter here, as the recorder skips silent frames.
    ASSERT_EQ(AudioDeviceStop(output, playing), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, recording), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(output, playing), 0);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.misplaced, 0u) << "of " << recorder.heard << "; the frame stamped "
                                      << recorder.firstMisplaced << " was played for " << recorder.itsStamp;
}

TEST_F(AudioServerTest, DevicesThatGoAwayEndTheirClientsIO)
{
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Gone"}, {"uuid", "gone"}}), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_gone") != 0; }));
    const AudioObjectID mic = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_gone");
    // Nothing is played in this test; the recorder is there to have IO running on the microphone.
    Recorder recorder;
    AudioDeviceIOProcID recording = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Recorder::Proc, &recorder, &recording), 0);
    ASSERT_EQ(AudioDeviceStart(mic, recording), 0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Size() > 0; }));
    // The devices are destroyed while the recorder is still started, with no stop before.
    ASSERT_EQ(Command(plugIn, {{"cmd", "destroy_all_devices"}}), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_gone") == 0; }));
    // The calls stay safe on the device that went.
    EXPECT_EQ(AudioDeviceStop(mic, recording), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, recording), 0);
    const AudioObjectPropertyAddress name = Addr('lnam');
    // The id the client still holds no longer names an object with properties.
    EXPECT_FALSE(AudioObjectHasProperty(mic, &name));
}

// A player that stops answering (a program stopped, or killed before its server heard it end):
// every cycle of the device then waits out its deadline and the device's time runs behind.
struct FrozenPlayer
{
    // Guards `frozen`, which the IO thread reads and the test's thread changes.
    std::mutex mutex;
    std::condition_variable thawed;
    bool frozen = true;
    std::atomic<int> entered{0};

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data)
    {
        auto* p = static_cast<FrozenPlayer*>(data);
        ++p->entered;
        std::unique_lock<std::mutex> lock(p->mutex);
        // Holds the client's IO thread inside its callback, so the cycle is never answered. The
        // condition is checked before waiting, so a Thaw that came earlier is not missed.
        p->thawed.wait(lock, [p] { return !p->frozen; });
        return 0;
    }
    void Thaw()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Never set back, so once thawed, later calls of the proc return at once.
        frozen = false;
        thawed.notify_all();
    }
};

TEST_F(AudioServerTest, DevicesGoWhileAPlayerOfThemIsFrozen)
{
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Frozen"}, {"uuid", "frozen"}}), 0);
    ASSERT_TRUE(WaitFor(
        [&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_frozen_source") != 0; }));
    const AudioObjectID output = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_frozen_source");
    FrozenPlayer player;
    AudioDeviceIOProcID playing = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(output, FrozenPlayer::Proc, &player, &playing), 0);
    ASSERT_EQ(AudioDeviceStart(output, playing), 0);
    // From here on the proc has been entered and cannot return until Thaw.
    ASSERT_TRUE(WaitFor([&] { return player.entered > 0; }));
    // Some cycles' deadlines pass unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_EQ(Command(plugIn, {{"cmd", "destroy_all_devices"}}), 0);
    // The devices have to go although their player has not answered and has not been stopped.
    EXPECT_TRUE(WaitFor(
        [&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_frozen_source") == 0; }));
    // The server still answers.
    EXPECT_NE(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, PYXA_AUDIO_BUNDLE_ID), 0u);
    // Before the stop, so that the proc can return: it still uses `player`, which is local to this
    // test.
    player.Thaw();
    EXPECT_EQ(AudioDeviceStop(output, playing), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(output, playing), 0);
}

TEST_F(AudioServerTest, AClientThatNeverReadsHoldsUpNoOtherClient)
{
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Fair"}, {"uuid", "fair"}}), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_fair") != 0; }));
    const AudioObjectID mic = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_fair");

    // Asks and asks, and reads nothing: its socket fills with replies, and every change the
    // server announces finds no room there either.
    test_support::RawClient greedy(server->SocketPath());
    ASSERT_TRUE(greedy.Connected());
    pyxa_coreaudio::wire::Body ask;
    pyxa_coreaudio::wire::SetAddress(ask, kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDevices));
    EXPECT_GT(greedy.Flood(pyxa_coreaudio::protocol::kHasProperty, ask.get(), 3000), 300);

    // A recording program starts and records all along (its start announces 'goin' and 'gone').
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round starts and stops a recording, so changes keep being announced while the
        // greedy client leaves its socket unread.
        ExpectRecords(mic);
    }
    greedy.Flood(pyxa_coreaudio::protocol::kHasProperty, ask.get(), 3000);
    // A client that goes on reading nothing is not kept for ever: the server must end its
    // connection within a minute.
    EXPECT_TRUE(greedy.ClosedWithin(std::chrono::seconds(60)));
}

TEST_F(AudioServerTest, OtherProgramsCannotLockTheApplicationOut)
{
    // Connections that say nothing come first, then as many clients of another program as the cap
    // takes, and one more.
    test_support::Process silent({CROWD_PROGRAM, server->SocketPath(), "100", "silent"});
    ASSERT_EQ(test_support::WaitLine(silent, "admitted"), "admitted 0 refused 0");
    test_support::Process others(
        {CROWD_PROGRAM, server->SocketPath(), std::to_string(AudioServer::kMaxClients + 1), "request"});
    // The cap is filled to the last place by the second crowd, which shows that the 100 silent
    // connections take none of its places.
    EXPECT_EQ(test_support::WaitLine(others, "admitted"),
              "admitted " + std::to_string(AudioServer::kMaxClients) + " refused 1");

    // The application comes later and is never refused.
    std::string error;
    // A bare connection from this process, which is trusted. Both crowds are still in scope, so it
    // arrives when the places for other programs are taken.
    auto application = pyxa_ipc::Connection::Connect(server->SocketPath(), &error);
    ASSERT_TRUE(application) << error;
    application->Start({});
    pyxa_coreaudio::wire::Body hello;
    // Connecting alone proves little, as the silent crowd connects too; the answer to the hello
    // shows that the application was admitted.
    EXPECT_EQ(
        application->Request(pyxa_coreaudio::protocol::kHello, hello.get(), std::chrono::seconds(30)).status,
        0);
    application->Close();
    // A command through the ordinary client calls must get through as well and make its device.
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Capped"}, {"uuid", "capped"}}), 0);
    EXPECT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_capped") != 0; }));
}

TEST_F(AudioServerTest, IOMemoryIsTakenOnlySealedAtItsSize)
{
    ASSERT_EQ(Command(plugIn, {{"cmd", "create_device"}, {"name", "Sealed"}, {"uuid", "sealed"}}), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_sealed") != 0; }));
    const AudioObjectID mic = Translate(kAudioHardwarePropertyTranslateUIDToDevice, "aud_sealed");
    using namespace pyxa_coreaudio::protocol;
    std::string error;
    auto client = pyxa_ipc::Connection::Connect(server->SocketPath(), &error);
    ASSERT_TRUE(client) << error;
    client->Start({});

    // IO memory laid out as the client library lays it out, in a plain file or a memfd.
    auto memory = [](bool plainFile, int seals) {
        // The plain file has no name and vanishes with its descriptor. The memfd is made to allow
        // seals, without which F_ADD_SEALS would fail.
        pyxa_ipc::Fd fd(plainFile ? open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                                  : memfd_create("io", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!fd || ftruncate(fd.Get(), static_cast<off_t>(kIOSharedBytes)) != 0)
            return pyxa_ipc::Fd();
        void* mapped = mmap(nullptr, kIOSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        // The header is filled in correctly in every case, so a refusal can only come from the
        // kind of file or its seals.
        auto* shared = new (mapped) IOShared{};
        shared->magic = kIOMagic;
        shared->version = kIOVersion;
        shared->maxFrames = kIOMaxFrames;
        shared->channels = kIOChannels;
        shared->slots = kIOSlots;
        munmap(mapped, kIOSharedBytes);
        // Sealing comes last, because F_SEAL_GROW would stop ftruncate from giving the empty file
        // its size. The plain file has no seals to add and skips this step.
        if (seals && fcntl(fd.Get(), F_ADD_SEALS, seals) != 0)
            return pyxa_ipc::Fd();
        return fd;
    };
    const struct
    {
        const char* what;
        bool plainFile;
        int seals;
        // Whether the server should accept the memory. The two middle cases lack one seal each, so
        // accepting either would show that this seal is not checked.
        bool taken;
    } cases[] = {
        {"a plain file", true, 0, false},
        {"a memfd that may shrink", false, F_SEAL_GROW, false},
        {"a memfd that may grow", false, F_SEAL_SHRINK, false},
        {"a memfd sealed at its size", false, F_SEAL_SHRINK | F_SEAL_GROW, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pyxa_ipc::Fd io = memory(c.plainFile, c.seals);
        ASSERT_TRUE(io);
        // The descriptors go with the request in the order memory, go, done.
        pyxa_ipc::Fd go(eventfd(0, EFD_CLOEXEC)), done(eventfd(0, EFD_CLOEXEC));
        pyxa_coreaudio::wire::Body body;
        pyxa_coreaudio::wire::SetNumber(body, "o", mic);
        // The numeric status is kept, so that a failure below can print it.
        const int32_t status =
            client->Request(kStartIO, body.get(), std::chrono::seconds(30), {io.Get(), go.Get(), done.Get()})
                .status;
        EXPECT_EQ(status == 0, c.taken) << status;
        // What could shrink under the server would make its IO thread fault here.
        ftruncate(io.Get(), 0);
        // Leaves time for IO cycles to touch the memory if the server had kept it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (status == 0) {
            // The same body serves for the stop, since it names the same device.
            EXPECT_EQ(client->Request(kStopIO, body.get(), std::chrono::seconds(30)).status, 0);
        }
    }
    ExpectRecords(mic); // a recording program records all the same
    client->Close();
}

TEST(PulseBridgeDescription, KeepsTheNameReadableAndTheModuleArgumentsWhole)
{
    using pyxa_audio_server::PulseBridge;
    // Parentheses mean nothing special here and are kept.
    EXPECT_EQ(PulseBridge::Description("Studio (Wireless)"), "Studio (Wireless)");
    // Both kinds of quote, the backslash, the newline and the delete character each become one
    // space, the last one at the end of the text too.
    EXPECT_EQ(PulseBridge::Description("a\"b'c\\d\ne\x7f"), "a b c d e ");
    // Two-byte characters from byte 127 on: the cut never splits one.
    const std::string longName = std::string(127, 'x') + "\xC3\xA9\xC3\xA9";
    // The text has 131 bytes. The first two-byte character takes bytes 127 and 128, across the
    // limit of 128, and is kept whole; the second is dropped, leaving 129 bytes.
    EXPECT_EQ(PulseBridge::Description(longName), std::string(127, 'x') + "\xC3\xA9");
}

// A pulse server that refuses the connection at once is tried again later; the server lives on.
TEST(PulseBridgeConnection, AnUnreachablePulseServerLeavesTheServerRunning)
{
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char folder[] = "/tmp/pyxa-audio-nopulse-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root = folder;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A socket path that does not exist makes the connection fail at once instead of hanging.
        setenv("PULSE_SERVER", "unix:/nonexistent/pyxa-no-pulse", 1);
        setenv("PYXA_RUNTIME_DIR", root.c_str(), 1);
        // The fresh folder doubles as the plug-in folder, so there is no driver to load, and the
        // server must run even so. --no-pulse is left out, as the bridge is what is being tested.
        execl(AUDIO_SERVER_PROGRAM, AUDIO_SERVER_PROGRAM, "--plugins", root.c_str(), nullptr);
        // Reached only if execl failed. It leaves without running the rest of the tests in the
        // child, and the parent sees an early end with status 127.
        _exit(127);
    }
    int status = 0;
    // waitpid with WNOHANG gives 0 while the child runs. Thirty polls of a tenth of a second make
    // about three seconds, longer than the bridge's two seconds between attempts, so a second
    // attempt fits in too.
    pid_t ended = 0;
    // The refusal comes within the first connection attempt; a crash shows up as an early end.
    for (int i = 0; i < 30 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i)
        usleep(100000);
    EXPECT_EQ(ended, 0) << "the server ended early, status " << status;
    if (ended == 0) {
        // Also checks the orderly way out: the signal must lead to an exit with 0, and a child
        // killed by the signal itself would fail WIFEXITED.
        kill(child, SIGTERM);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    static_cast<void>(std::system(("rm -rf " + root).c_str()));
}

} // namespace

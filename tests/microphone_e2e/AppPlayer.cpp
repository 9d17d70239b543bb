// The application of the microphone's end-to-end tests, as the real one talks to the audio
// driver: it sends "connect" and "create_device" through 'cmdc', waits for the device list to
// change, and plays a 997 Hz sine into the hidden output device of the pair. It reports on its
// standard output, one line each: "devices", "ready", and "gone N" whenever the microphone starts
// or stops running somewhere. It plays until its standard input closes.
//
//   microphone_e2e_app IDENTIFIER NAME
#include "PyxaAudioBundle.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using pyxa_coreaudio::MakeCommand;
using pyxa_coreaudio::SendCommand;
using pyxa_coreaudio::TranslateToObject;

namespace {

// Guards g_DeviceListChanges and also keeps output lines whole, since the listeners may run on
// another thread while main prints or waits. It is not recursive, and Say takes it, so no caller
// of Say may hold it.
std::mutex g_Mutex;
std::condition_variable g_Changed;
// A count rather than a bare notification: a change that comes before main begins to wait is still
// seen.
int g_DeviceListChanges = 0;

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    std::printf("%s\n", line.c_str());
    // Standard output to a pipe is buffered in blocks; without the flush a reader waiting for
    // "ready" would not get it.
    std::fflush(stdout);
}

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector)
{
    return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal,
                                      kAudioObjectPropertyElementMain};
}

OSStatus OnDeviceList(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*)
{
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        ++g_DeviceListChanges;
    }
    g_Changed.notify_all();
    return 0;
}

// The notification carries no value, so the state is read back from the device; if that read
// fails, nothing is printed.
OSStatus OnRunning(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void*)
{
    const AudioObjectPropertyAddress address = Addr(kAudioDevicePropertyDeviceIsRunningSomewhere);
    UInt32 running = 0, size = sizeof running;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &running) == 0)
        Say("gone " + std::to_string(running));
    return 0;
}

struct Sine
{
    // Kept from one call of Play to the next, so the sine continues without a jump where two
    // buffers meet.
    double phase = 0;
};

OSStatus Play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
              AudioBufferList* output, const AudioTimeStamp*, void* data)
{
    auto* sine = static_cast<Sine*>(data);
    if (output->mNumberBuffers == 0)
        return 0;
    auto* samples = static_cast<float*>(output->mBuffers[0].mData);
    // A frame is two interleaved 32-bit floats, 8 bytes: a buffer of 4096 bytes holds 512 frames.
    const size_t frames = output->mBuffers[0].mDataByteSize / 8;
    // About 0.1305 radians a frame, or some 48.1 frames a period; the pitch is right only at 48000
    // Hz.
    const double step = 2.0 * M_PI * 997.0 / 48000.0;
    for (size_t i = 0; i < frames; ++i) {
        samples[2 * i] = samples[2 * i + 1] = static_cast<float>(0.5 * std::sin(sine->phase));
        sine->phase = std::fmod(sine->phase + step, 2.0 * M_PI);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: microphone_e2e_app IDENTIFIER NAME\n");
        return 2;
    }
    const std::string identifier = argv[1];
    AudioObjectID plugIn = 0;
    // The driver may not be loaded yet: 600 tries, 50 ms apart, give it about 30 seconds.
    for (int i = 0; i < 600 && !plugIn; ++i) {
        plugIn = TranslateToObject(kAudioHardwarePropertyTranslateBundleIDToPlugIn, PYXA_AUDIO_BUNDLE_ID);
        if (!plugIn)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!plugIn) {
        Say("error no driver");
        return 1;
    }
    const AudioObjectPropertyAddress devices = Addr(kAudioHardwarePropertyDevices);
    // Registered before "create_device" is sent, so that the change it causes cannot be missed.
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, OnDeviceList, nullptr);

    CFDictionaryRef connect = MakeCommand({{"cmd", "connect"}, {"pid", static_cast<int>(getpid())}});
    const OSStatus connected = SendCommand(plugIn, connect);
    CFRelease(connect);
    CFDictionaryRef create = MakeCommand({{"cmd", "create_device"}, {"name", argv[2]}, {"uuid", argv[1]}});
    const OSStatus created = SendCommand(plugIn, create);
    CFRelease(create);
    // Checked only after both commands were sent, so the error line shows both results.
    if (connected != 0 || created != 0) {
        Say("error commands " + std::to_string(connected) + " " + std::to_string(created));
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(g_Mutex);
        // Returns at once if the list has already changed.
        if (!g_Changed.wait_for(lock, std::chrono::seconds(30), [] { return g_DeviceListChanges > 0; })) {
            // Say locks the same mutex and would deadlock here otherwise.
            lock.unlock();
            Say("error no device list change");
            return 1;
        }
    }
    // For the identifier "e2e-cam" the tone goes into "aud_e2e-cam_source", and "aud_e2e-cam" is
    // the microphone being watched.
    const AudioObjectID output =
        TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_" + identifier + "_source");
    const AudioObjectID mic =
        TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_" + identifier);
    if (!output || !mic) {
        Say("error devices missing");
        return 1;
    }
    Say("devices");
    const AudioObjectPropertyAddress running = Addr(kAudioDevicePropertyDeviceIsRunningSomewhere);
    AudioObjectAddPropertyListener(mic, &running, OnRunning, nullptr);

    // Play gets its address, so it must outlive the callback, which is stopped and destroyed
    // before main returns.
    Sine sine;
    AudioDeviceIOProcID proc = nullptr;
    if (AudioDeviceCreateIOProcID(output, Play, &sine, &proc) != 0 || AudioDeviceStart(output, proc) != 0) {
        Say("error play-out not started");
        return 1;
    }
    Say("ready");
    char c;
    // The bytes read are ignored; end of input (0) or an error (-1) ends the loop.
    while (read(0, &c, 1) > 0) {
    }
    AudioDeviceStop(output, proc);
    AudioDeviceDestroyIOProcID(output, proc);
    AudioObjectRemovePropertyListener(mic, &running, OnRunning, nullptr);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, OnDeviceList, nullptr);
    return 0;
}

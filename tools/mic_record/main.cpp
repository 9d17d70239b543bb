// mic_record: records a virtual microphone to a WAV file, as any application would, through the
// Core Audio client calls.
//
//   mic_record --device UID [--seconds S] [--out FILE] [--float] [--wait SECONDS]
//
// It waits up to --wait seconds (default 10) for the device to appear, records S seconds
// (default 2) of 48 kHz stereo, and prints one line of figures: frames, the number of breaks in
// the input time line, and the sample time of the first frame. When the device goes away (its
// application ended, or the audio server did) it says so and ends at once with status 1.
#include "AudioAnalysis.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Recording
{
    std::mutex mutex;
    std::condition_variable filled; // also when the device went
    mic_audio::Sound sound;
    size_t wanted = 0;
    double nextSampleTime = -1;
    double firstSampleTime = -1;
    unsigned breaks = 0;
    AudioObjectID device = 0;
    std::string uid;
    bool gone = false;
};

// The device's 'livn' or the device list changed: whether the UID still names the device.
OSStatus OnDevicesChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData)
{
    auto* r = static_cast<Recording*>(clientData);
    const bool alive =
        pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, r->uid) == r->device;
    if (!alive) {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->gone = true;
        r->filled.notify_all();
    }
    return 0;
}

const AudioObjectPropertyAddress kAlive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                        0};
const AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};

OSStatus OnInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                 const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* clientData)
{
    auto* r = static_cast<Recording*>(clientData);
    if (!input || input->mNumberBuffers == 0 || !input->mBuffers[0].mData)
        return 0;
    const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
    const size_t count = input->mBuffers[0].mDataByteSize / sizeof(float);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->sound.Frames() >= r->wanted)
        return 0;
    if (inputTime && (inputTime->mFlags & kAudioTimeStampSampleTimeValid)) {
        if (r->firstSampleTime < 0)
            r->firstSampleTime = inputTime->mSampleTime;
        else if (inputTime->mSampleTime != r->nextSampleTime)
            ++r->breaks;
        r->nextSampleTime = inputTime->mSampleTime + static_cast<double>(count / 2);
    }
    const size_t room = (r->wanted - r->sound.Frames()) * 2;
    r->sound.samples.insert(r->sound.samples.end(), samples, samples + std::min(count, room));
    if (r->sound.Frames() >= r->wanted)
        r->filled.notify_all();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string uid, out = "microphone.wav";
    double seconds = 2.0, wait = 10.0;
    bool asFloat = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--device" && i + 1 < argc)
            uid = argv[++i];
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--wait" && i + 1 < argc)
            wait = std::atof(argv[++i]);
        else if (arg == "--float")
            asFloat = true;
        else {
            std::fprintf(stderr,
                         "usage: mic_record --device UID [--seconds S] [--out FILE] [--float] [--wait S]\n");
            return 2;
        }
    }
    if (uid.empty() || !(seconds > 0 && seconds < 3600)) {
        std::fprintf(stderr, "mic_record: a device UID and 0 < seconds < 3600 are needed\n");
        return 2;
    }

    AudioObjectID device = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    while (!(device = pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, uid)) &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!device) {
        std::fprintf(stderr, "mic_record: no device %s\n", uid.c_str());
        return 1;
    }

    Recording recording;
    recording.wanted = static_cast<size_t>(seconds * 48000);
    recording.device = device;
    recording.uid = uid;
    // Heard from here on; a device gone before is found by the look-up that follows.
    AudioObjectAddPropertyListener(device, &kAlive, OnDevicesChanged, &recording);
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, OnDevicesChanged, &recording);
    OnDevicesChanged(device, 0, nullptr, &recording);
    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(device, OnInput, &recording, &proc);
    if (status == 0)
        status = AudioDeviceStart(device, proc);
    if (status != 0) {
        std::fprintf(stderr, "mic_record: device %s not started (%d)\n", uid.c_str(), status);
        return 1;
    }
    bool complete;
    {
        std::unique_lock<std::mutex> lock(recording.mutex);
        complete = recording.filled.wait_for(lock, std::chrono::duration<double>(seconds * 3 + 30), [&] {
            return recording.sound.Frames() >= recording.wanted || recording.gone;
        });
        complete = complete && !recording.gone;
    }
    AudioObjectRemovePropertyListener(device, &kAlive, OnDevicesChanged, &recording);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, OnDevicesChanged, &recording);
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    std::lock_guard<std::mutex> lock(recording.mutex);
    if (recording.gone) {
        std::fprintf(stderr, "mic_record: device %s went away after %zu of %zu frames; nothing written\n",
                     uid.c_str(), recording.sound.Frames(), recording.wanted);
        return 1;
    }
    if (!complete) {
        std::fprintf(stderr, "mic_record: only %zu of %zu frames arrived\n", recording.sound.Frames(),
                     recording.wanted);
        return 1;
    }
    if (!mic_audio::WriteWav(out, recording.sound, asFloat)) {
        std::fprintf(stderr, "mic_record: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("frames=%zu breaks=%u first_sample_time=%.0f\n", recording.sound.Frames(), recording.breaks,
                recording.firstSampleTime);
    return 0;
}

/*
 * Answers capture permission queries from one atomic flag shared by both media types, and grants
 * each request on a detached thread.
 */
#include <AVFoundation/AVCaptureDevice.h>

#include <atomic>
#include <thread>

const AVMediaType AVMediaTypeVideo = "vide";
const AVMediaType AVMediaTypeAudio = "soun";

namespace {
std::atomic<bool> g_Undetermined{false};
}

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType)
{
    return g_Undetermined ? AVAuthorizationStatusNotDetermined : AVAuthorizationStatusAuthorized;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType, std::function<void(bool granted)> handler)
{
    // Cleared before the thread starts, so the status already reads as authorized when the handler
    // runs.
    g_Undetermined = false;
    std::thread([handler = std::move(handler)] { handler(true); }).detach();
}

void AVCaptureDeviceSetUndeterminedForTesting(bool undetermined)
{
    g_Undetermined = undetermined;
}

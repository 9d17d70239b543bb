#pragma once

// Capture permission of AVCaptureDevice. This platform asks no one: camera and microphone access
// is granted. A test may make the status "not determined" to drive the request path, whose
// completion handler then runs on a thread of its own, as the system's does.

#include <functional>

typedef const char* AVMediaType;
extern const AVMediaType AVMediaTypeVideo;
extern const AVMediaType AVMediaTypeAudio;

typedef long AVAuthorizationStatus;
enum : long
{
    AVAuthorizationStatusNotDetermined = 0,
    AVAuthorizationStatusRestricted = 1,
    AVAuthorizationStatusDenied = 2,
    AVAuthorizationStatusAuthorized = 3,
};

class AVCaptureDevice
{
public:
    static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType mediaType);
    // Calls `handler` once, on another thread, with whether access was granted.
    static void requestAccessForMediaType(AVMediaType mediaType, std::function<void(bool granted)> handler);
};

// Until the next request, every status reads as not determined (true) or authorized (false).
void AVCaptureDeviceSetUndeterminedForTesting(bool undetermined);

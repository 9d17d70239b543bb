#pragma once

// Launch at login through the main-application service, kept as an XDG autostart entry named
// after the main bundle's identifier ("<identifier>.desktop", AutostartEntries.h) that starts
// this program.

typedef enum : long
{
    SMAppServiceStatusNotRegistered = 0,
    SMAppServiceStatusEnabled = 1,
    // Registered, but switched off by the user in the desktop's settings: only the user can
    // switch it on again there.
    SMAppServiceStatusRequiresApproval = 2,
    // The application has no bundle identifier to register under.
    SMAppServiceStatusNotFound = 3,
} SMAppServiceStatus;

enum : long
{
    kSMErrorInternalFailure = 2,
    kSMErrorJobNotFound = 6,
    kSMErrorLaunchDeniedByUser = 11,
};

class SMAppService
{
public:
    static SMAppService* mainAppService();

    // Both answer whether they succeeded; `error`, when given, receives 0 or the error's code.
    // Registering (again) writes the entry for this program; an entry the user switched off is
    // left as it is (kSMErrorLaunchDeniedByUser).
    bool registerAndReturnError(long* error);
    // kSMErrorJobNotFound when there was no entry.
    bool unregisterAndReturnError(long* error);
    // Enabled only when the entry starts this program; one that starts another (an older copy
    // of the application) counts as not registered.
    SMAppServiceStatus status() const;
};

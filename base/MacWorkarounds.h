#pragma once

// Platform behaviour of the Qt programs: bringing the application to the front, refusing a
// second copy, and keeping the status-bar icon at the status bar's height.

#include <AppKit/AppKit.h>

#include <stdexcept>

// What EnsureSingleInstance throws when another instance runs: "Another instance is already
// running". Reopened when that instance was reached and showed itself, as launching a running
// application again makes it do; the second launch has then done what it was for.
class AnotherInstanceError : public std::runtime_error
{
public:
    explicit AnotherInstanceError(bool reopened)
        : std::runtime_error("Another instance is already running"), m_Reopened(reopened)
    {
    }
    bool Reopened() const { return m_Reopened; }

private:
    bool m_Reopened;
};

class MacWorkarounds
{
public:
    MacWorkarounds() {}

    // Brings the application to the front; the flag is used only before system 14.
    static void ActivateApp(bool ignoreOtherApps);
    // Returns when no other process of this application runs, and from then on keeps any other
    // from passing this check. Otherwise asks the running one to reopen (show its window) and
    // throws AnotherInstanceError, which tells whether it did.
    static void EnsureSingleInstance();
    // From then on, every image given to a status-bar button is scaled to the status bar's
    // thickness on system 11 and later. Only the first call changes anything.
    static void ApplyFix_systemTrayIconTooBigOnBigSur();
};

class NSImageScalingHelper
{
public:
    // A new image of `size` holding `source` scaled proportionally and centred, or nil for an
    // invalid or empty source. The template flag is carried over.
    static NSRef<NSImage> imageByScalingProportionallyToSize(NSImage* source, NSSize size);
};

#pragma once

// Platform behaviour of the Qt programs: bringing the application to the front, refusing a
// second copy, and keeping the status-bar icon at the status bar's height.

#include <AppKit/AppKit.h>

class MacWorkarounds
{
public:
    MacWorkarounds() {}

    // Brings the application to the front; the flag is used only before system 14.
    static void ActivateApp(bool ignoreOtherApps);
    // Returns when no other process of this application runs, and from then on keeps any other
    // from passing this check; throws std::runtime_error("Another instance is already running")
    // otherwise.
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

#pragma once

// The AppKit subset of this system, backed by Qt: geometry, system version, application
// activation, the workspace's running applications, images and the status bar.

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <QImage>

#include <functional>
#include <string>
#include <vector>

class QSystemTrayIcon;

// ---- geometry ----

typedef double CGFloat;
struct NSPoint
{
    CGFloat x, y;
};
struct NSSize
{
    CGFloat width, height;
};
struct NSRect
{
    NSPoint origin;
    NSSize size;
};
inline NSSize NSMakeSize(CGFloat w, CGFloat h)
{
    return NSSize{w, h};
}
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h)
{
    return NSRect{{x, y}, {w, h}};
}
inline bool NSEqualSizes(NSSize a, NSSize b)
{
    return a.width == b.width && a.height == b.height;
}
constexpr NSPoint NSZeroPoint{0, 0};
constexpr NSRect NSZeroRect{{0, 0}, {0, 0}};

// ---- system version ----

struct NSOperatingSystemVersion
{
    long majorVersion, minorVersion, patchVersion;
};

class NSProcessInfo
{
public:
    static NSProcessInfo* processInfo();
    // The version the system reports: 14.0.0 unless a test set another.
    NSOperatingSystemVersion operatingSystemVersion() const;
    bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;

    // Test hook.
    void setOperatingSystemVersionForTesting(NSOperatingSystemVersion version);
};

// ---- application and workspace ----

class NSApplication
{
public:
    static NSApplication* sharedApplication();
    // Brings the application's windows to the front (raise and activate every visible top-level
    // widget and window).
    void activate();
    void activateIgnoringOtherApps(bool flag);

    // Test hook: told of every activation, with the selector used and its flag (true for
    // `activate`).
    void setActivationObserverForTesting(std::function<void(const char* selector, bool flag)> observer);
};

class NSBundle
{
public:
    static NSBundle* mainBundle();
    // The identifier set with setBundleIdentifier, else "<organization domain>.<application
    // name>" of the Qt application when both are set, else nil.
    NSRef<NSString> bundleIdentifier() const;
    void setBundleIdentifier(const std::string& identifier);
};

// A process known to the workspace: one that holds its bundle identifier's registration (see
// NSWorkspace), or the current process.
class NSRunningApplication
{
public:
    static NSRunningApplication currentApplication();

    NSRunningApplication(std::string bundleIdentifier, pid_t pid)
        : m_Bundle(std::move(bundleIdentifier)), m_Pid(pid)
    {
    }
    // Nil when the application has no identifier.
    NSRef<NSString> bundleIdentifier() const;
    pid_t processIdentifier() const { return m_Pid; }
    bool isEqual(const NSRunningApplication& other) const { return m_Pid == other.m_Pid; }

private:
    std::string m_Bundle;
    pid_t m_Pid;
};

class NSNotificationCenter; // AppKit/NSWorkspaceNotifications.h

// Running applications are registered in a per-user folder ($XDG_RUNTIME_DIR/pyxa-workspace,
// or a private folder under the temporary directory): one lock file per bundle identifier,
// locked for the life of the process that registered and holding its process id.
class NSWorkspace
{
public:
    static NSWorkspace* sharedWorkspace();
    std::vector<NSRunningApplication> runningApplications() const;

    enum class Registration
    {
        Registered,  // this process holds the identifier (now or already)
        HeldByOther, // another live process holds it
        Unavailable, // no safe registry folder, or the identifier is empty
    };
    // Registers the current process under `bundleIdentifier`. Atomic: of processes racing for
    // the same identifier exactly one succeeds, and it keeps the registration until it exits.
    Registration registerCurrentApplication(const std::string& bundleIdentifier);

    // Sleep, wake and space notifications (AppKit/NSWorkspaceNotifications.h).
    NSNotificationCenter* notificationCenter();
};

// ---- images ----

typedef enum : unsigned long
{
    NSCompositingOperationClear = 0,
    NSCompositingOperationCopy = 1,
    NSCompositingOperationSourceOver = 2,
} NSCompositingOperation;

// An image over a QImage (premultiplied ARGB32). Drawing coordinates are AppKit's: origin at
// the bottom left, y up.
class NSImage : public NSObject
{
public:
    static NSRef<NSImage> imageWithSize(NSSize size); // transparent
    static NSRef<NSImage> imageWithQImage(const QImage& image);

    // False for an image without pixels.
    bool isValid() const { return !m_Image.isNull(); }
    NSSize size() const { return m_Size; }
    bool isTemplate() const { return m_Template; }
    void setTemplate(bool value) { m_Template = value; }

    // Drawing goes into the image whose focus is locked.
    void lockFocus();
    void unlockFocus();
    // Draws `fromRect` of this image (NSZeroRect: all of it) into `rect` of the focused image.
    void drawInRect(NSRect rect, NSRect fromRect, NSCompositingOperation op, CGFloat fraction) const;

    const QImage& qimage() const { return m_Image; }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSImage"; }
    std::string descriptionText() const override;

private:
    explicit NSImage(QImage image, NSSize size);
    QImage m_Image;
    NSSize m_Size;
    bool m_Template = false;
};

// ---- status bar ----

class NSStatusBar
{
public:
    static NSStatusBar* systemStatusBar();
    // 22 points unless a test set another thickness.
    CGFloat thickness() const;
    void setThicknessForTesting(CGFloat thickness);
};

// The button of a status item. `setImage` dispatches through the object runtime, so that a
// method exchange on "setImage:" takes effect; AppKit's own setter stores the image and shows
// it on the tray icon, if one is attached.
class NSStatusBarButton : public NSObject
{
public:
    static NSRef<NSStatusBarButton> buttonWithTrayIcon(QSystemTrayIcon* trayIcon);
    static Class classInfo();

    void setImage(NSImage* image);
    NSImage* image() const { return m_Image.get(); }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSStatusBarButton"; }
    std::string descriptionText() const override { return "<NSStatusBarButton>"; }

private:
    explicit NSStatusBarButton(QSystemTrayIcon* trayIcon) : m_Tray(trayIcon) {}
    static void AppKitSetImage(NSStatusBarButton* self, SEL, NSImage* image);

    QSystemTrayIcon* m_Tray;
    NSRef<NSImage> m_Image;
};

// ---- windows and views ----

#include <AppKit/NSWindow.h>

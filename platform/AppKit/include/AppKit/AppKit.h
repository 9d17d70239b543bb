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
class QUrl;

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

class NSApplication;

// What the application is told of by the platform. Called on the main thread.
class NSApplicationDelegate
{
public:
    virtual ~NSApplicationDelegate() = default;
    // The application was launched again while it runs (the platform's reopen, what a second
    // launch of a running application becomes): true when it handled it, typically by showing
    // its main window.
    virtual bool applicationShouldHandleReopen(NSApplication* sender, bool hasVisibleWindows) = 0;
};

class NSApplication
{
public:
    static NSApplication* sharedApplication();
    // Not owned; nil removes it. While a delegate is set and the process holds a workspace
    // registration (NSWorkspace), other processes may reach it with activateWithOptions. Needs the
    // Qt application object; main thread only.
    void setDelegate(NSApplicationDelegate* delegate);
    NSApplicationDelegate* delegate() const;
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

typedef enum : unsigned long
{
    NSApplicationActivateAllWindows = 1 << 0,
    NSApplicationActivateIgnoringOtherApps = 1 << 1,
} NSApplicationActivationOptions;

// A process known to the workspace: one that holds its bundle identifier's registration (see
// NSWorkspace), or the current process.
class NSRunningApplication
{
public:
    static NSRunningApplication currentApplication();

    // Brings the application forward. The current one is activated; another one is asked, over
    // the workspace registry, to reopen as when it is launched again (its delegate's
    // applicationShouldHandleReopen). True once it confirmed that it handled the request; false
    // when it cannot be reached: it has no delegate, does not answer within
    // c_ActivationTimeoutMs, or is not the process that holds the registration.
    bool activateWithOptions(NSApplicationActivationOptions options) const;
    static constexpr int c_ActivationTimeoutMs = 5000;

    NSRunningApplication(std::string bundleIdentifier, pid_t pid)
        : m_Bundle(std::move(bundleIdentifier)), m_Pid(pid)
    {
    }
    // Nil when the application has no identifier.
    NSRef<NSString> bundleIdentifier() const;
    // The name the application shows for itself: for the current one the Qt application's
    // display name; nil when unknown (as for another process).
    NSRef<NSString> localizedName() const;
    pid_t processIdentifier() const { return m_Pid; }
    bool isEqual(const NSRunningApplication& other) const { return m_Pid == other.m_Pid; }

private:
    std::string m_Bundle;
    pid_t m_Pid;
};

class NSNotificationCenter; // AppKit/NSWorkspaceNotifications.h

// Running applications are registered in a per-user folder ($XDG_RUNTIME_DIR/pyxa-workspace,
// or a private folder under the temporary directory): one lock file per bundle identifier,
// locked for the life of the process that registered and holding its process id. A registered
// process with an application delegate also listens on a socket beside its lock file, where
// processes of the same user ask it to reopen (NSRunningApplication::activateWithOptions).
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

    // Opens `url` with the desktop's application for it (QDesktopServices). A web address goes
    // only where the desktop has a browser: $BROWSER, or a default handler of its scheme
    // (xdg-mime); without one nothing is opened and the answer is false, where xdg-open would
    // fail after the caller moved on.
    bool openURL(const QUrl& url);
    // Test hook: answers whether the desktop has a browser, in place of the lookup above; empty
    // restores the lookup.
    void setBrowserCheckForTesting(std::function<bool(const QUrl&)> check);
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

/*
 * Implements process-wide parts of the AppKit layer on Qt: the reported version, activation, the
 * bundle identifier, images, and the status bar with its button. The singleton objects carry no
 * data; their settings sit in globals, guarded by one mutex except for the atomic thickness.
 * Drawing is a sequence per thread: lockFocus opens a painter on one image, drawInRect paints a
 * source image through it, and unlockFocus closes it. A button's setImage goes through the
 * runtime's method table, where AppKitSetImage is registered, before it reaches the tray icon.
 */
#include <AppKit/AppKit.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Guards g_Version, g_ActivationObserver and g_BundleIdentifier. It is not recursive, so code
// holding it must not call a function here that takes it again.
std::mutex g_Mutex;
NSOperatingSystemVersion g_Version{14, 0, 0};
std::function<void(const char*, bool)> g_ActivationObserver;
std::string g_BundleIdentifier;
std::atomic<double> g_Thickness{22.0};

// The image whose focus is locked, per thread as drawing is.
thread_local NSImage* t_FocusImage = nullptr;
// Set and cleared together with t_FocusImage; drawInRect tests only this pointer before it uses
// both.
thread_local QPainter* t_FocusPainter = nullptr;

// The flag only reaches the observer; it does not change which windows are activated. Without a Qt
// application object both casts below give null, and the observer is all that runs.
void Activate(const char* selector, bool flag)
{
    // Copied under the lock but called after its release, so an observer may replace itself or
    // read the version without deadlocking.
    std::function<void(const char*, bool)> observer;
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        observer = g_ActivationObserver;
    }
    if (observer)
        observer(selector, flag);
    // QApplication derives from QGuiApplication, so the widget case has to be tested first.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible()) {
                widget->raise();
                widget->activateWindow();
            }
        }
    } else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->isVisible())
                window->requestActivate();
    }
}

CFTypeID ImageTypeID()
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSImage");
    return id;
}

CFTypeID ButtonTypeID()
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSStatusBarButton");
    return id;
}

} // namespace

// ---- system version ----

NSProcessInfo* NSProcessInfo::processInfo()
{
    static NSProcessInfo info;
    return &info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Version;
}

// The first differing part decides. With 14.0.0 reported, 13.5.2 gives true on the major number,
// 14.2.0 gives false on the minor one, and 14.0.0 itself gives true through the final >=.
bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion v) const
{
    const NSOperatingSystemVersion c = operatingSystemVersion();
    if (c.majorVersion != v.majorVersion)
        return c.majorVersion > v.majorVersion;
    if (c.minorVersion != v.minorVersion)
        return c.minorVersion > v.minorVersion;
    return c.patchVersion >= v.patchVersion;
}

void NSProcessInfo::setOperatingSystemVersionForTesting(NSOperatingSystemVersion version)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Version = version;
}

// ---- application ----

NSApplication* NSApplication::sharedApplication()
{
    static NSApplication app;
    return &app;
}

void NSApplication::activate()
{
    Activate("activate", true);
}

void NSApplication::activateIgnoringOtherApps(bool flag)
{
    Activate("activateIgnoringOtherApps:", flag);
}

void NSApplication::setActivationObserverForTesting(std::function<void(const char*, bool)> observer)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_ActivationObserver = std::move(observer);
}

// ---- bundle ----

NSBundle* NSBundle::mainBundle()
{
    static NSBundle bundle;
    return &bundle;
}

NSRef<NSString> NSBundle::bundleIdentifier() const
{
    std::string id;
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        id = g_BundleIdentifier;
    }
    // An identifier set to the empty string counts as not set. Domain "a.b" and name "c" then give
    // "a.b.c"; if either is empty the result is nil.
    if (id.empty()) {
        const QString domain = QCoreApplication::organizationDomain();
        const QString name = QCoreApplication::applicationName();
        if (!domain.isEmpty() && !name.isEmpty())
            id = (domain + QLatin1Char('.') + name).toStdString();
    }
    return id.empty() ? nullptr : NSString::stringWithUTF8String(id.c_str());
}

void NSBundle::setBundleIdentifier(const std::string& identifier)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_BundleIdentifier = identifier;
}

// ---- images ----

NSImage::NSImage(QImage image, NSSize size) : m_Image(std::move(image)), m_Size(size) {}

// Fractions are cut off for the pixels but kept in size(): 22.9 by 22.9 makes 22 by 22 pixels. A
// side below 1 or above 16384 leaves the image without pixels, so isValid() is false and drawing
// does nothing.
NSRef<NSImage> NSImage::imageWithSize(NSSize size)
{
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    QImage image;
    if (w > 0 && h > 0 && w <= 16384 && h <= 16384) {
        image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    return NSRef<NSImage>::adopt(new NSImage(std::move(image), size));
}

NSRef<NSImage> NSImage::imageWithQImage(const QImage& image)
{
    QImage converted = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const NSSize size = NSMakeSize(image.width(), image.height());
    return NSRef<NSImage>::adopt(new NSImage(std::move(converted), size));
}

// Focus does not nest: while this thread has an image locked, another lockFocus is ignored. The
// painter refers to m_Image, so unlockFocus must run on the same thread before the image is
// destroyed.
void NSImage::lockFocus()
{
    if (t_FocusImage != nullptr || m_Image.isNull())
        return;
    t_FocusImage = this;
    t_FocusPainter = new QPainter(&m_Image);
    t_FocusPainter->setRenderHint(QPainter::SmoothPixmapTransform);
}

void NSImage::unlockFocus()
{
    if (t_FocusImage != this)
        return;
    delete t_FocusPainter;
    t_FocusPainter = nullptr;
    t_FocusImage = nullptr;
}

void NSImage::drawInRect(NSRect rect, NSRect fromRect, NSCompositingOperation op, CGFloat fraction) const
{
    if (t_FocusPainter == nullptr || m_Image.isNull())
        return;
    // The flip needs the height in pixels of the focused image, not of this one. In a target 100
    // high, a rect at y 10 with height 20 starts at 100 - 10 - 20 = 70 from the top.
    const int targetHeight = t_FocusImage->m_Image.height();
    // AppKit's y grows upwards from the bottom edge; Qt's downwards from the top.
    const QRectF target(rect.origin.x, targetHeight - rect.origin.y - rect.size.height, rect.size.width,
                        rect.size.height);
    QRectF source(0, 0, m_Image.width(), m_Image.height());
    // A width or height of zero or less selects the whole image, which covers NSZeroRect.
    if (fromRect.size.width > 0 && fromRect.size.height > 0)
        source = QRectF(fromRect.origin.x, m_Image.height() - fromRect.origin.y - fromRect.size.height,
                        fromRect.size.width, fromRect.size.height);
    switch (op) {
    case NSCompositingOperationClear:
        t_FocusPainter->setCompositionMode(QPainter::CompositionMode_Clear);
        break;
    case NSCompositingOperationCopy:
        t_FocusPainter->setCompositionMode(QPainter::CompositionMode_Source);
        break;
    default:
        t_FocusPainter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // The painter lives across draws, so mode and opacity are set anew each time; otherwise the
    // previous call's values would carry over.
    t_FocusPainter->setOpacity(fraction);
    t_FocusPainter->drawImage(target, m_Image, source);
}

CFTypeID NSImage::typeID() const
{
    return ImageTypeID();
}

std::string NSImage::descriptionText() const
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "<NSImage %gx%g%s>", m_Size.width, m_Size.height,
                  m_Template ? " template" : "");
    return buffer;
}

// ---- status bar ----

NSStatusBar* NSStatusBar::systemStatusBar()
{
    static NSStatusBar bar;
    return &bar;
}

CGFloat NSStatusBar::thickness() const
{
    return g_Thickness.load();
}

void NSStatusBar::setThicknessForTesting(CGFloat thickness)
{
    g_Thickness.store(thickness);
}

Class NSStatusBarButton::classInfo()
{
    // The static initialiser adds the method once, on first use, so later calls cannot disturb an
    // exchange made since.
    static const Class cls = [] {
        Class c = objc_getClass("NSStatusBarButton");
        class_addMethod(c, sel_registerName("setImage:"),
                        reinterpret_cast<IMP>(&NSStatusBarButton::AppKitSetImage), "v@:@");
        return c;
    }();
    return cls;
}

NSRef<NSStatusBarButton> NSStatusBarButton::buttonWithTrayIcon(QSystemTrayIcon* trayIcon)
{
    // Called for its side effect: once a button exists, "setImage:" is in the method table and can
    // be looked up and exchanged.
    classInfo();
    return NSRef<NSStatusBarButton>::adopt(new NSStatusBarButton(trayIcon));
}

void NSStatusBarButton::setImage(NSImage* image)
{
    // The implementation is looked up on every call, so an exchange also affects buttons made
    // before it.
    objc_msgSend_typed(classInfo(), this, sel_registerName("setImage:"), image);
}

void NSStatusBarButton::AppKitSetImage(NSStatusBarButton* self, SEL, NSImage* image)
{
    self->m_Image = NSRef<NSImage>::retain(image);
    // A nil image or one without pixels clears the icon. The tray gets a pixmap made now, so later
    // drawing into the image shows only after another setImage.
    if (self->m_Tray)
        self->m_Tray->setIcon(image && image->isValid() ? QIcon(QPixmap::fromImage(image->qimage()))
                                                        : QIcon());
}

CFTypeID NSStatusBarButton::typeID() const
{
    return ButtonTypeID();
}

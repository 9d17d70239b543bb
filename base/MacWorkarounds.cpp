#include "base/MacWorkarounds.h"

#include "base/CFUtils.h"
#include "base/FmtTxt.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// The status-bar button's image setter once exchanged with setImage: (category Swizzle).
void patched_setImage(NSStatusBarButton* self, SEL, NSImage* image)
{
    NSRef<NSImage> scaled;
    if (image != nullptr && NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({10, 16, 0})) {
        const int thickness = static_cast<int>(NSStatusBar::systemStatusBar()->thickness());
        scaled =
            NSImageScalingHelper::imageByScalingProportionallyToSize(image, NSMakeSize(thickness, thickness));
        image = scaled.get();
    }
    // After the exchange this selector runs AppKit's own setter.
    objc_msgSend_typed(NSStatusBarButton::classInfo(), self, sel_registerName("patched_setImage:"), image);
}

bool SameIdentifier(const NSRef<NSString>& a, const NSRef<NSString>& b)
{
    return a && b && CFEqual(a.get(), b.get());
}

} // namespace

void MacWorkarounds::ActivateApp(bool ignoreOtherApps)
{
    if (NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({14, 0, 0}))
        NSApplication::sharedApplication()->activate();
    else
        NSApplication::sharedApplication()->activateIgnoringOtherApps(ignoreOtherApps);
}

void MacWorkarounds::EnsureSingleInstance()
{
    NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
    const NSRef<NSString> bundle = NSBundle::mainBundle()->bundleIdentifier();
    base::LogRecord(base::CFmtTxt("bundle: %0%").Arg(StrFromNSObject(bundle.get())), logrec_info);
    if (!bundle)
        return; // an application without an identifier never matches another

    // Looking for a running copy and then starting is not enough: two copies started together
    // would both pass. Taking the identifier's registration is atomic, so exactly one passes.
    const NSRunningApplication current = NSRunningApplication::currentApplication();
    for (int attempt = 0; attempt < 50; ++attempt) {
        switch (workspace->registerCurrentApplication(bundle->utf8())) {
        case NSWorkspace::Registration::Registered:
            return;
        case NSWorkspace::Registration::Unavailable:
            // Without a registry no other copy can be seen either: start rather than refuse.
            base::LogRecord(base::CFmtTxt("single-instance registry unavailable"), logrec_warning);
            return;
        case NSWorkspace::Registration::HeldByOther:
            break;
        }
        for (const NSRunningApplication& app : workspace->runningApplications()) {
            if (SameIdentifier(app.bundleIdentifier(), bundle) && !app.isEqual(current)) {
                base::LogRecord(base::CFmtTxt("Another instance is pid: %0%").Arg(app.processIdentifier()),
                                logrec_info);
                // What launching a running application does on the platform: it comes forward.
                const bool reopened = app.activateWithOptions(NSApplicationActivateAllWindows);
                base::LogRecord(base::CFmtTxt("Another instance %0%")
                                    .Arg(reopened ? "showed its window" : "could not be reached"),
                                logrec_info);
                throw AnotherInstanceError(reopened);
            }
        }
        // The holder has locked its registration but not yet written its process id.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw AnotherInstanceError(false);
}

void MacWorkarounds::ApplyFix_systemTrayIconTooBigOnBigSur()
{
    // A second exchange would swap the setters back: make it once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        const Class button = NSStatusBarButton::classInfo();
        const SEL patched = sel_registerName("patched_setImage:");
        class_addMethod(button, patched, reinterpret_cast<IMP>(&patched_setImage), "v@:@");
        method_exchangeImplementations(class_getInstanceMethod(button, sel_registerName("setImage:")),
                                       class_getInstanceMethod(button, patched));
    });
}

NSRef<NSImage> NSImageScalingHelper::imageByScalingProportionallyToSize(NSImage* source, NSSize size)
{
    if (source == nullptr || !source->isValid())
        return nullptr;
    const float width = static_cast<float>(source->size().width);
    const float height = static_cast<float>(source->size().height);
    if (width == 0 && height == 0)
        return nullptr;

    NSRect rect = NSMakeRect(0, 0, size.width, size.height);
    if (!NSEqualSizes(NSMakeSize(width, height), size)) {
        const CGFloat widthFactor = size.width / width;
        const CGFloat heightFactor = size.height / height;
        const CGFloat scale = widthFactor < heightFactor ? widthFactor : heightFactor;
        rect.size = NSMakeSize(width * scale, height * scale);
        if (widthFactor < heightFactor)
            rect.origin.y = (size.height - rect.size.height) * 0.5;
        else if (heightFactor < widthFactor)
            rect.origin.x = (size.width - rect.size.width) * 0.5;
    }

    NSRef<NSImage> result = NSImage::imageWithSize(size);
    result->lockFocus();
    source->drawInRect(rect, NSZeroRect, NSCompositingOperationSourceOver, 1.0);
    result->unlockFocus();
    result->setTemplate(source->isTemplate());
    return result;
}

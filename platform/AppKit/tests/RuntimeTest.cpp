/*
 * Tests method exchange in the Objective-C runtime and the reference a status bar button takes on
 * its image.
 */
#include <AppKit/AppKit.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

namespace {

int g_Calls[2];
void First(NSObject*, SEL)
{
    ++g_Calls[0];
}
void Second(NSObject*, SEL)
{
    ++g_Calls[1];
}

TEST(ObjcRuntime, MethodExchangeSwapsAndASecondExchangeSwapsBack)
{
    const Class button = objc_getClass("NSStatusBarButton");
    const Class control = objc_getClass("NSControl");
    ASSERT_TRUE(button && control);
    const SEL a = sel_registerName("runtimeTestA");
    const SEL b = sel_registerName("runtimeTestB");
    EXPECT_EQ(a, sel_registerName("runtimeTestA"));
    EXPECT_STREQ(sel_getName(b), "runtimeTestB");

    EXPECT_TRUE(class_addMethod(button, a, reinterpret_cast<IMP>(&First), "v@:"));
    // The selector is taken on this class, so the add is refused and First stays in place.
    EXPECT_FALSE(class_addMethod(button, a, reinterpret_cast<IMP>(&Second), "v@:"));
    EXPECT_TRUE(class_addMethod(control, b, reinterpret_cast<IMP>(&Second), "v@:"));
    // Found through the superclass chain.
    ASSERT_NE(class_getInstanceMethod(button, b), nullptr);
    EXPECT_EQ(class_getInstanceMethod(control, a), nullptr);

    // The receiver is null, which First and Second ignore; the class to search is passed
    // explicitly.
    auto send = [button](SEL sel) { objc_msgSend_typed(button, static_cast<NSObject*>(nullptr), sel); };
    method_exchangeImplementations(class_getInstanceMethod(button, a), class_getInstanceMethod(button, b));
    // `a` now leads to Second, so g_Calls[1] goes to 1; after the second exchange it leads to
    // First and g_Calls[0] goes to 1.
    send(a);
    EXPECT_EQ(g_Calls[1], 1);
    method_exchangeImplementations(class_getInstanceMethod(button, a), class_getInstanceMethod(button, b));
    send(a);
    EXPECT_EQ(g_Calls[0], 1);
}

TEST(StatusBarButton, AppKitSetterKeepsTheImage)
{
    NSRef<NSStatusBarButton> button = NSStatusBarButton::buttonWithTrayIcon(nullptr);
    NSRef<NSImage> image = NSImage::imageWithSize(NSMakeSize(8, 4));
    ASSERT_TRUE(image->isValid());
    button->setImage(image.get());
    EXPECT_EQ(button->image(), image.get());
    // One reference is the local `image`, the other the button's; setting null gives the latter
    // back.
    EXPECT_EQ(CFGetRetainCount(image.get()), 2);
    button->setImage(nullptr);
    EXPECT_EQ(CFGetRetainCount(image.get()), 1);
    EXPECT_EQ(image->descriptionText(), "<NSImage 8x4>");
}

} // namespace

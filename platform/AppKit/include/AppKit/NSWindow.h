#pragma once

// Windows and views of this layer, over Qt. A window is the record of the settings its native
// side was given (style mask, collection behaviour, title bar, toolbar, content and accessory
// views), kept per top-level widget; what has a Qt counterpart on Linux is applied to it:
// - a title bar that the content covers and that draws nothing (full-size content view,
//   transparent, title hidden), or no title bar at all, makes the window frameless; such a
//   window then moves by dragging its title-bar strip (when movable) or any part of its
//   background that does not take the mouse itself (when movable by background);
// - the title is the widget's window title.
// Everything else is kept for the program to read back. Main thread only, as AppKit.

#include <AppKit/AppKit.h>

#include <QPointer>
#include <QWidget>

#include <vector>

class NSWindow;
class NSWindowDragger;

typedef unsigned long NSUInteger;

typedef NSUInteger NSWindowStyleMask;
enum : NSUInteger
{
    NSWindowStyleMaskBorderless = 0,
    NSWindowStyleMaskTitled = 1 << 0,
    NSWindowStyleMaskClosable = 1 << 1,
    NSWindowStyleMaskMiniaturizable = 1 << 2,
    NSWindowStyleMaskResizable = 1 << 3,
    NSWindowStyleMaskFullSizeContentView = 1 << 15,
};

typedef NSUInteger NSWindowCollectionBehavior;
enum : NSUInteger
{
    NSWindowCollectionBehaviorDefault = 0,
    NSWindowCollectionBehaviorCanJoinAllSpaces = 1 << 0,
    NSWindowCollectionBehaviorMoveToActiveSpace = 1 << 1,
    NSWindowCollectionBehaviorManaged = 1 << 2,
    NSWindowCollectionBehaviorTransient = 1 << 3,
    NSWindowCollectionBehaviorStationary = 1 << 4,
};

enum NSWindowTitleVisibility : long
{
    NSWindowTitleVisible = 0,
    NSWindowTitleHidden = 1,
};

enum NSLayoutAttribute : long
{
    NSLayoutAttributeNotAnAttribute = 0,
    NSLayoutAttributeLeft = 1,
    NSLayoutAttributeRight = 2,
    NSLayoutAttributeTop = 3,
    NSLayoutAttributeBottom = 4,
};

// A view: either the one behind a widget's native window (NSViewFromWinId), or a plain view
// made by the program (for a content or accessory view), which belongs to the window it was
// placed in.
class NSView : public NSObject
{
public:
    static NSRef<NSView> viewWithFrame(NSRect frame);

    // The window the view is in; nil for a plain view not placed in one, or once the widget is
    // gone.
    NSWindow* window() const;
    // The widget behind the view; null for a plain view.
    QWidget* widget() const;

    NSRect frame() const;
    void setFrame(NSRect frame);
    bool wantsLayer() const { return m_WantsLayer; }
    void setWantsLayer(bool wantsLayer) { m_WantsLayer = wantsLayer; }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSView"; }
    std::string descriptionText() const override;

private:
    friend class NSWindow;
    friend NSView* NSViewFromWinId(WId id);
    NSView(QWidget* widget, NSRect frame) : m_Widget(widget), m_Frame(frame) {}

    QPointer<QWidget> m_Widget;
    NSRect m_Frame;
    bool m_WantsLayer = false;
    NSWindow* m_PlacedIn = nullptr; // for a plain view: the window holding it
};

// The view of the widget whose native window `id` names (the widget's winId()), or nil when no
// widget has that id. The view lives as long as the widget.
NSView* NSViewFromWinId(WId id);

class NSToolbar : public NSObject
{
public:
    static NSRef<NSToolbar> toolbarWithIdentifier(const NSString* identifier);

    const NSString* identifier() const { return m_Identifier.get(); }
    bool showsBaselineSeparator() const { return m_ShowsBaselineSeparator; }
    void setShowsBaselineSeparator(bool shows) { m_ShowsBaselineSeparator = shows; }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSToolbar"; }
    std::string descriptionText() const override;

private:
    explicit NSToolbar(NSRef<NSString> identifier) : m_Identifier(std::move(identifier)) {}
    NSRef<NSString> m_Identifier;
    bool m_ShowsBaselineSeparator = true;
};

class NSTitlebarAccessoryViewController : public NSObject
{
public:
    static NSRef<NSTitlebarAccessoryViewController> controller();

    NSView* view() const { return m_View.get(); }
    void setView(NSView* view) { m_View = NSRef<NSView>::retain(view); }
    NSLayoutAttribute layoutAttribute() const { return m_LayoutAttribute; }
    void setLayoutAttribute(NSLayoutAttribute attribute) { m_LayoutAttribute = attribute; }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSTitlebarAccessoryViewController"; }
    std::string descriptionText() const override { return "<NSTitlebarAccessoryViewController>"; }

private:
    NSTitlebarAccessoryViewController() = default;
    NSRef<NSView> m_View;
    NSLayoutAttribute m_LayoutAttribute = NSLayoutAttributeBottom;
};

class NSWindow : public NSObject
{
public:
    // The height of a title bar without accessory views, in points.
    static constexpr CGFloat kTitlebarHeight = 28;

    NSWindowStyleMask styleMask() const { return m_StyleMask; }
    void setStyleMask(NSWindowStyleMask mask);
    NSWindowCollectionBehavior collectionBehavior() const { return m_CollectionBehavior; }
    void setCollectionBehavior(NSWindowCollectionBehavior behavior) { m_CollectionBehavior = behavior; }

    // The widget's window title.
    NSRef<NSString> title() const;
    void setTitle(const NSString* title);
    bool titlebarAppearsTransparent() const { return m_TitlebarTransparent; }
    void setTitlebarAppearsTransparent(bool transparent);
    NSWindowTitleVisibility titleVisibility() const { return m_TitleVisibility; }
    void setTitleVisibility(NSWindowTitleVisibility visibility);

    bool isMovable() const { return m_Movable; }
    void setMovable(bool movable) { m_Movable = movable; }
    bool isMovableByWindowBackground() const { return m_MovableByBackground; }
    void setMovableByWindowBackground(bool movable) { m_MovableByBackground = movable; }

    NSToolbar* toolbar() const { return m_Toolbar.get(); }
    void setToolbar(NSToolbar* toolbar) { m_Toolbar = NSRef<NSToolbar>::retain(toolbar); }
    NSView* contentView() const { return m_ContentView.get(); }
    void setContentView(NSView* view);
    const std::vector<NSRef<NSTitlebarAccessoryViewController>>& titlebarAccessoryViewControllers() const
    {
        return m_Accessories;
    }
    void addTitlebarAccessoryViewController(NSTitlebarAccessoryViewController* controller);

    // Where the title bar ends, measured from the window's top edge: the plain title bar's
    // height, or the tallest accessory view's when that is taller.
    CGFloat titlebarHeight() const;
    // Whether the window is drawn without a frame of the window manager (see the top).
    bool isFrameless() const;

    // The top-level widget; null once it is gone.
    QWidget* widget() const;

    CFTypeID typeID() const override;
    const char* className() const override { return "NSWindow"; }
    std::string descriptionText() const override;

private:
    friend class NSView;
    // The record of a top-level widget, made on first use.
    static NSWindow* ForWidget(QWidget* widget);
    explicit NSWindow(QWidget* widget);
    ~NSWindow() override;
    void ApplyFrame();

    QPointer<QWidget> m_Widget;
    NSWindowStyleMask m_StyleMask;
    NSWindowCollectionBehavior m_CollectionBehavior = NSWindowCollectionBehaviorDefault;
    bool m_TitlebarTransparent = false;
    NSWindowTitleVisibility m_TitleVisibility = NSWindowTitleVisible;
    bool m_Movable = true;
    bool m_MovableByBackground = false;
    NSRef<NSToolbar> m_Toolbar;
    NSRef<NSView> m_ContentView;
    std::vector<NSRef<NSTitlebarAccessoryViewController>> m_Accessories;
    QPointer<NSWindowDragger> m_Dragger; // a child of the widget
};

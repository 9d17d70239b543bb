#pragma once

// The menu bar's visibility. The desktop's own panels stay as they are; the flag is recorded.
class NSMenu
{
public:
    static void setMenuBarVisible(bool visible);
    static bool menuBarVisible();
};

/*
 * Registers the shell_windows resources on the first call; later calls do nothing.
 */
#include "ShellWindowResources.h"

#include <QtGlobal>

static void InitShellWindowsQrc()
{
    Q_INIT_RESOURCE(shell_windows);
}

void InitShellWindowResources()
{
    static const bool once = (InitShellWindowsQrc(), true);
    Q_UNUSED(once);
}

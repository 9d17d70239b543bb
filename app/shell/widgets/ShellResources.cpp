#include "shell/widgets/ShellResources.h"

#include <QtGlobal>

#include <mutex>

// Outside any namespace, as the resource initialiser's name is global.
static void InitShellResourceFile()
{
    Q_INIT_RESOURCE(shell_widgets);
}

void InitShellResources()
{
    static std::once_flag once;
    std::call_once(once, InitShellResourceFile);
}

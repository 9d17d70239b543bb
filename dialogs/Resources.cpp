#include "dialogs/Resources.h"

#include <QGuiApplication>

#include <mutex>

// Outside any namespace, as the resource initialiser's name is global.
static void InitDialogsResourceFile()
{
    Q_INIT_RESOURCE(dialogs);
}

namespace dialogs {

void InitResources()
{
    static std::once_flag once;
    std::call_once(once, InitDialogsResourceFile);
}

QString ProgramDisplayName()
{
    return QGuiApplication::applicationDisplayName();
}

} // namespace dialogs

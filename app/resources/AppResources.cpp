/*
 * Registers the compiled-in animation resources; Q_INIT_RESOURCE must stand outside any namespace.
 */
#include "AppResources.h"

#include <QtCore/qglobal.h>

void InitAppResources()
{
    Q_INIT_RESOURCE(animation);
}

/*
 * Registers the resources once; the function-local static skips later calls.
 */
#include "settings/SettingsResources.h"

#include <QtGlobal>

static void InitOnce()
{
    Q_INIT_RESOURCE(settings);
}

void InitSettingsResources()
{
    static const bool s_Done = (InitOnce(), true);
    Q_UNUSED(s_Done);
}

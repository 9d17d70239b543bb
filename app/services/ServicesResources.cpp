#include "services/ServicesResources.h"

#include <QtGlobal>

// At global scope, as the resource macro needs.
static bool RegisterServicesResources()
{
    Q_INIT_RESOURCE(services);
    return true;
}

void InitServicesResources()
{
    static const bool registered = RegisterServicesResources();
    (void)registered;
}

/*
 * Chooses the client class for a camera family and hands it the identity's fields. Only the Pyxa
 * client is given the device type and the H.265 ability; for the other two families these fields
 * have no effect.
 */
#include "control/client/ClientFactory.h"

#include "control/client/OstrekCameramanClient.h"
#include "control/client/PyxaCameramanClient.h"
#include "control/client/TallysetCameramanClient.h"

namespace cameraman {

std::unique_ptr<CCameramanClient> MakeFamilyClient(EServiceType family, const SClientIdentity& i)
{
    switch (family) {
    case ePyxa:
        return std::make_unique<CPyxaCameramanClient>(i.host, i.port, i.name, i.clientId, i.appName,
                                                      i.appVersion, i.deviceType, i.decodesH265);
    case eTallyset:
        return std::make_unique<CTallysetCameramanClient>(i.host, i.port, i.name, i.clientId, i.appName,
                                                          i.appVersion);
    case eOstrek:
        return std::make_unique<COstrekCameramanClient>(i.host, i.port, i.name, i.clientId, i.appName,
                                                        i.appVersion);
    }
    // Reached by a value no case names, so callers must test the pointer before use.
    return nullptr;
}

} // namespace cameraman

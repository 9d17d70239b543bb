#pragma once

// The identity handshake that the Tallyset and Ostrek families share.

#include "control/client/CameramanClient.h"

namespace cameraman {

// "get_settings" asking for these three names.
std::string IdentityRequest(const char* id, const char* name, const char* version);

// The string member `key`, or nothing (and the answer failed when `required`).
QString StringMember(const rapidjson::Document& reply, const char* key, SCameraAnswer& answer, bool required);

} // namespace cameraman

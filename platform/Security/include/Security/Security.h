#pragma once

// The Security subset of this system: keychain items.
#include <Security/SecBase.h>
#include <Security/SecItem.h>

#pragma once

#include "discovery/ServiceData.h"

#include <cstdint>

namespace bonjour_v2 {

// The key/value map of a TXT record from the network. Keys and values are read as UTF-8; an
// item without "=" gets an empty value; a later item with the same key replaces an earlier one;
// an item that cannot be read is skipped.
TxtMap ParseTxtRecord(uint16_t length, const void* record);

// The port of an SRV record's data (big-endian at byte 4); false when the data is too short to
// hold one.
bool ParseSrvPort(uint16_t length, const void* data, uint16_t& port);

} // namespace bonjour_v2

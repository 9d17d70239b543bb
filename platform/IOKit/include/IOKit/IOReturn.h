// Return codes of the IOKit calls.
#pragma once

#include <stdint.h>

typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef int mach_error_t;

#define KERN_SUCCESS 0

#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xe00002bc)
#define kIOReturnNoMemory ((IOReturn)0xe00002bd)
#define kIOReturnNoResources ((IOReturn)0xe00002be)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2)
#define kIOReturnExclusiveAccess ((IOReturn)0xe00002c5)
#define kIOReturnUnsupported ((IOReturn)0xe00002c7)
#define kIOReturnNoDevice ((IOReturn)0xe00002c0)
#define kIOReturnNotOpen ((IOReturn)0xe00002cd)
#define kIOReturnTimeout ((IOReturn)0xe00002d6)
#define kIOReturnNotPermitted ((IOReturn)0xe00002e2)
#define kIOReturnNotFound ((IOReturn)0xe00002f0)
#define kIOUSBPipeStalled ((IOReturn)0xe000404f)

#ifdef __cplusplus
extern "C" {
#endif

// Text of an error code; also provided by the mach layer, so this definition is weak.
const char* mach_error_string(mach_error_t error_value);

#ifdef __cplusplus
}
#endif

// Surfaces in messages: the object travels with its memory's descriptor, so that both processes
// map the same pages.
#pragma once

#include <IOSurface/IOSurface.h>
#include <xpc/xpc.h>

extern "C" {

// A message value naming `surface` (retained by it); owned by the caller.
xpc_object_t IOSurfaceCreateXPCObject(IOSurfaceRef surface);
// The surface a received value names, owned by the caller; null for any other value.
IOSurfaceRef IOSurfaceLookupFromXPCObject(xpc_object_t object);

} // extern "C"

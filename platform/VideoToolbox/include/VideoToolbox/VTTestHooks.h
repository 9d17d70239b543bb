// Fault injection for tests of the code above this layer. Process-wide; each hook counts down.
#pragma once

#include <CoreMedia/CMBase.h>

// The next `count` calls of VTDecompressionSessionDecodeFrame return `status` without decoding
// and without a callback.
void VTTestInjectDecodeStatus(OSStatus status, int count);
// The next `count` calls of VTDecompressionSessionCreate fail with kVTCouldNotCreateInstanceErr.
void VTTestFailSessionCreate(int count);
// Sessions created after this call decode on `count` frame threads whatever their pictures (0:
// the usual choice).
void VTTestForceFrameThreads(int count);
// Number of sessions created and not yet released.
int VTTestLiveSessionCount();
// Pictures copied whole into their pixel buffer since the last reset, rather than decoded in it.
int64_t VTTestRepackedPictures();
// Clears every injected fault.
void VTTestReset();

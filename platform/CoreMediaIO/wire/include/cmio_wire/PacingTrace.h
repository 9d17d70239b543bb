// Where a virtual camera's pictures are on their way to a client, for the pacing benchmarks: with
// PYXA_PACING_TRACE naming a folder, each stage a picture passes (the extension hands it out, the
// camera service receives it and has sent it on, the client library receives it) appends a line
// "stage presentation-ns host-ns" to pacing-<pid>.txt in that folder. Without it a mark costs
// one test of a flag read once.
#pragma once

#include <cstdint>

namespace cmio_wire {

void PacingMark(const char* stage, int64_t presentationNs);

} // namespace cmio_wire

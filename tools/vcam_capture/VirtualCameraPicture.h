// A virtual camera's picture as an image to show or save.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <QImage>

namespace vcam {

// An NV12 picture (full-range BT.601, as the cameras deliver it) as RGB32; the pixels must be
// locked for reading. A null image for any other pixel format.
QImage ToImage(CVPixelBufferRef pixels);

} // namespace vcam

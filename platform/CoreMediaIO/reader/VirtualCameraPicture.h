// A virtual camera's picture as an image to show or save.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <QImage>
#include <QSize>

namespace vcam {

// An NV12 picture (full-range BT.601, as the cameras deliver it) as RGB32; the pixels must be
// locked for reading. A null image for any other pixel format. With a `bound`, a picture larger
// than it is reduced by the smallest whole factor that fits (each pixel the mean of its block),
// so a preview shown small never holds full-size copies.
QImage ToImage(CVPixelBufferRef pixels, QSize bound = QSize());

} // namespace vcam

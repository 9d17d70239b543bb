// The placeholder animation decoder on any bytes: opened at the size its header gives, every
// frame decoded and converted.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/animation/CAnimationFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t width = 0, height = 0, reserved = 0;
    if (!animation::CheckHeader(data, size, width, height, reserved))
        return 0;
    // The application opens only its own formats, 1080p at most.
    if (uint64_t(width) * height > 1920ull * 1080)
        return 0;
    std::string error;
    auto file =
        animation::CAnimationFile::Open(std::vector<uint8_t>(data, data + size), width, height, error);
    if (!file)
        return 0;
    std::vector<uint8_t> frame(file->DecodedSize());
    std::vector<uint8_t> luma(size_t(width) * height), chroma(size_t(width) * (height / 2));
    for (uint32_t i = 0; i < file->FrameCount() && i < 64; ++i) {
        if (file->DecodeFrame(i, frame.data(), size_t(width) * 2))
            animation::ConvertToBiPlanar420(frame.data(), size_t(width) * 2, width, height, luma.data(),
                                            width, chroma.data(), width);
    }
    return 0;
}

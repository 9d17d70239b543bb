// What one tick of the placeholder animation costs the animation thread (which holds the sessions
// manager's lock meanwhile): decoding a frame and converting it into a '420f' picture, per size,
// against a plain copy of the decoded frame as the reference.
//
//   animation_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QFile>

#include "resources/AppResources.h"
#include "streaming/animation/CAnimationFile.h"

namespace {

double Microseconds(std::chrono::steady_clock::duration d)
{
    // Converts to a fractional count, so 1500 ns gives 1.5 rather than 1.
    return std::chrono::duration<double, std::micro>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 in atoi and is raised to 1, which keeps the divisions by
    // the frame count valid.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Has to come before the first ":/" path is opened, as the pictures are read from the
    // program's resources.
    InitAppResources();
    const struct
    {
        const char* name;
        uint32_t width, height;
    } sizes[] = {{"1080p", 1920, 1080}, {"720p", 1280, 720}, {"480p", 848, 480}};
    std::printf("%-6s %10s %12s %12s %12s %8s\n", "size", "file KB", "decode us", "convert us", "copy us",
                "ratio");
    for (const auto& size : sizes) {
        QFile resource(QString(":/animation/images/animation_%1.bin").arg(size.name));
        if (!resource.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray data = resource.readAll();
        std::string error;
        auto file = animation::CAnimationFile::Open(std::vector<uint8_t>(data.begin(), data.end()),
                                                    size.width, size.height, error);
        if (!file) {
            std::fprintf(stderr, "%s: %s\n", size.name, error.c_str());
            return 1;
        }
        // Two bytes per pixel in the decoded frame: a row of 1920 pixels takes 3840 bytes.
        const size_t stride = size_t(size.width) * 2;
        // The chroma plane has half the rows at full row width. For 1920x1080 that is 2073600
        // bytes of luma and 1036800 of chroma.
        std::vector<uint8_t> work(file->DecodedSize()), luma(size_t(size.width) * size.height),
            chroma(luma.size() / 2), copy(work.size());
        std::chrono::steady_clock::duration decode{}, convert{}, reference{};
        // The index keeps counting through the rounds, so from the second round on DecodeFrame
        // gets numbers past FrameCount().
        const uint32_t frames = file->FrameCount() * uint32_t(rounds);
        for (uint32_t i = 0; i < frames; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (!file->DecodeFrame(i, work.data(), stride))
                return 1;
            // Each time point ends one step and starts the next, so the three sums cover the loop
            // body without overlap.
            auto t1 = std::chrono::steady_clock::now();
            animation::ConvertToBiPlanar420(work.data(), stride, size.width, size.height, luma.data(),
                                            size.width, chroma.data(), size.width);
            auto t2 = std::chrono::steady_clock::now();
            std::memcpy(copy.data(), work.data(), work.size());
            auto t3 = std::chrono::steady_clock::now();
            decode += t1 - t0;
            convert += t2 - t1;
            reference += t3 - t2;
        }
        // Means per frame over all rounds, in microseconds.
        const double d = Microseconds(decode) / frames, c = Microseconds(convert) / frames,
                     r = Microseconds(reference) / frames;
        std::printf("%-6s %10.1f %12.1f %12.1f %12.1f %8.2f\n", size.name, data.size() / 1024.0, d, c, r,
                    (d + c) / r);
    }
    std::printf("ratio: (decode + convert) / copy of the decoded frame\n");
    return 0;
}

// animgen: writes the placeholder animation files that the application carries, and the small
// files that the decoder's tests and fuzzer start from. The output depends on nothing but the
// arguments.
//
//   animgen animations <folder>        animation_1080p.bin, animation_720p.bin, animation_480p.bin
//   animgen fixtures <folder>          the test files
//   animgen preview <file> <folder>    every frame of an animation file as a PNG picture
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QImage>

#include "Fixtures.h"
#include "Placeholder.h"
#include "streaming/animation/CAnimationFile.h"

namespace {

// Returns false once any step of opening, writing or closing has failed; the callers in main then
// end the run with exit code 1.
bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the stream state is tested
    // after it for that reason.
    out.close();
    if (!out) {
        std::fprintf(stderr, "animgen: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// The colour conversion can leave the byte range on both sides, and a plain cast would wrap: 300
// would become 44 instead of 255.
uint8_t Clamp(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Full-range BT.601 back to RGB, for looking at the frames.
QImage ToImage(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height)
{
    QImage image(int(width), int(height), QImage::Format_RGB888);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = frame.data() + size_t(y) * width * 2;
        // QImage pads RGB888 rows to a multiple of four bytes, so the row start has to come from
        // scanLine and not from y * 3 * width.
        uchar* dst = image.scanLine(int(y));
        for (uint32_t x = 0; x < width; ++x) {
            // Two neighbouring pixels share four bytes: luma, Cb, luma, Cr. Pixel x = 5 takes its
            // luma from byte 10 and shares Cb in byte 9 and Cr in byte 11 with pixel 4.
            const int luma = src[(x / 2) * 4 + (x % 2) * 2];
            const int cb = src[(x / 2) * 4 + 1] - 128, cr = src[(x / 2) * 4 + 3] - 128;
            // The factors are scaled by 256, so 359 stands for about 1.402. Luma 100 with cr 50
            // gives 100 + 17950 / 256 = 170 for red.
            dst[3 * x] = Clamp(luma + (359 * cr) / 256);
            dst[3 * x + 1] = Clamp(luma - (88 * cb + 183 * cr) / 256);
            dst[3 * x + 2] = Clamp(luma + (454 * cb) / 256);
        }
    }
    return image;
}

int Preview(const std::filesystem::path& file, const std::filesystem::path& folder)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t width = 0, height = 0, reserved = 0;
    std::string error = "not an animation file";
    std::shared_ptr<const animation::CAnimationFile> animation;
    // The header supplies the size that Open and the rest of this function use. When the header
    // check fails, Open is not called and the error keeps its initial text.
    if (animation::CheckHeader(bytes.data(), bytes.size(), width, height, reserved))
        animation = animation::CAnimationFile::Open(std::move(bytes), width, height, error);
    if (!animation) {
        std::fprintf(stderr, "animgen: %s: %s\n", file.c_str(), error.c_str());
        return 1;
    }
    std::filesystem::create_directories(folder);
    // One buffer serves all frames, since each is converted and saved before the next is decoded.
    std::vector<uint8_t> frame(animation->DecodedSize());
    for (uint32_t i = 0; i < animation->FrameCount(); ++i) {
        if (!animation->DecodeFrame(i, frame.data(), size_t(width) * 2)) {
            std::fprintf(stderr, "animgen: frame %u does not decode\n", i);
            return 1;
        }
        // Frame 3 of clip.bin becomes clip_3.png.
        const std::filesystem::path png = folder / (file.stem().string() + "_" + std::to_string(i) + ".png");
        if (!ToImage(frame, width, height).save(QString::fromStdString(png.string())))
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // argc counts the program name too, so 3 means a mode and one folder. A wrong count or an
    // unknown mode falls through to the usage text.
    if (argc == 3 && mode == "animations") {
        const std::filesystem::path folder = argv[2];
        std::filesystem::create_directories(folder);
        const struct
        {
            const char* name;
            uint32_t width, height;
        } files[] = {{"animation_1080p.bin", 1920, 1080},
                     {"animation_720p.bin", 1280, 720},
                     {"animation_480p.bin", 848, 480}};
        for (const auto& file : files) {
            // The first failure ends the run; files written before it stay in the folder.
            if (!WriteFile(folder / file.name, animgen::MakePlaceholderFile(file.width, file.height)))
                return 1;
        }
        return 0;
    }
    if (argc == 3 && mode == "fixtures") {
        const std::filesystem::path folder = argv[2];
        std::filesystem::create_directories(folder);
        for (const animgen::SFixture& fixture : animgen::MakeFixtures()) {
            if (!WriteFile(folder / fixture.name, fixture.bytes))
                return 1;
        }
        return 0;
    }
    if (argc == 4 && mode == "preview")
        return Preview(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: animgen animations|fixtures <folder>\n       animgen preview <file> <folder>\n");
    // Exit code 2 marks wrong usage, 1 a failure while working.
    return 2;
}

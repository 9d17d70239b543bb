// Parameter-set location and start-code rewriting on camera-supplied access units, and the
// picture-size reader behind format descriptions built from what was found.
#include "media/decoders/ParameterSets.h"

#include <CoreMedia/CoreMedia.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Unlike assert, this still stops the run in builds that define NDEBUG.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// A length of zero means the set was not found. The offset is tested first so that the subtraction
// cannot wrap: with size 10 and offset 6, a length up to 4 passes.
void CheckInside(const SParameterSetLocation& set, size_t size)
{
    Check(set.length == 0 || (set.offset < size && set.length <= size - set.offset));
}

// Count must not exceed 3, the size of the local arrays, and the locations must have passed
// CheckInside, since the pointers go straight into the input.
void Describe(bool h264, const uint8_t* data, const SParameterSetLocation* sets, size_t count)
{
    const uint8_t* pointers[3];
    size_t sizes[3];
    for (size_t i = 0; i < count; ++i) {
        if (sets[i].length == 0)
            return;
        pointers[i] = data + sets[i].offset;
        sizes[i] = sets[i].length;
    }
    CMFormatDescriptionRef desc = nullptr;
    OSStatus status =
        h264 ? CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, count, pointers, sizes, 4, &desc)
             : CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, count, pointers, sizes, 4,
                                                                   nullptr, &desc);
    // A refusal is an acceptable outcome for arbitrary bytes; only an accepted description must
    // have a positive size, and it is owned here and must be released.
    if (status == noErr) {
        CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(desc);
        Check(dims.width > 0 && dims.height > 0);
        CFRelease(desc);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SStartCode code;
    // The end may equal size when the input finishes with a start code. It cannot be smaller than
    // the code's length: a three-byte code at offset 0 ends at 3.
    if (FindStartCode(data, size, &code))
        Check(code.after <= size && (code.length == 3 || code.length == 4) && code.after >= code.length);

    SH264ParameterSets h264 = H264FindParameterSets(data, size);
    CheckInside(h264.sps, size);
    CheckInside(h264.pps, size);
    SParameterSetLocation h264Sets[] = {h264.sps, h264.pps};
    Describe(true, data, h264Sets, 2);

    SH265ParameterSets h265 = H265FindParameterSets(data, size);
    CheckInside(h265.vps, size);
    CheckInside(h265.sps, size);
    CheckInside(h265.pps, size);
    SParameterSetLocation h265Sets[] = {h265.vps, h265.sps, h265.pps};
    Describe(false, data, h265Sets, 3);

    // The H.264 rewrite works in place, and libFuzzer's input must not be modified, so it gets a
    // copy.
    std::vector<uint8_t> copy(data, data + size);
    H264AnnexBToLengthPrefixed(copy.data(), copy.size());
    auto frame = std::make_shared<CEncodedFrame>(1, std::make_shared<ByteVector>(data, data + size), true);
    auto converted = H265AnnexBToLengthPrefixed(frame);
    // The H.265 rewrite returns a frame, which must exist and may grow but not shrink.
    Check(converted && converted->GetSize() >= size);
    return 0;
}

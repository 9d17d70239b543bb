// Feeds arbitrary bytes as an access unit to the lens and crop readers of both codecs.
#include "media/sei/SeiReaders.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FindNalH264 nal264;
    FindSeiH264 sei264(&nal264);
    ReadLensSeiH264(&sei264).Read(data, size);
    ReadCropSeiH264(&sei264).Read(data, size);
    FindNalH265 nal265;
    FindSeiH265 sei265(&nal265);
    ReadLensSeiH265(&sei265).Read(data, size);
    ReadCropSeiH265(&sei265).Read(data, size);
    return 0;
}

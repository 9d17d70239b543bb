#pragma once

#include <CoreMedia/CMBase.h>

typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
typedef uint32_t CMBlockBufferFlags;
struct CMBlockBufferCustomBlockSource;

enum : OSStatus
{
    kCMBlockBufferNoErr = 0,
    kCMBlockBufferStructureAllocationFailedErr = -12700,
    kCMBlockBufferBadPointerParameterErr = -12703,
    kCMBlockBufferBadOffsetParameterErr = -12704,
    kCMBlockBufferBadLengthParameterErr = -12705,
};

// Wraps memory without copying it. The memory stays the caller's: the buffer never frees it, so
// the caller keeps it alive for as long as the buffer (and any sample built on it) is in use.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void* memoryBlock,
                                            size_t blockLength, CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength, CMBlockBufferFlags flags,
                                            CMBlockBufferRef* blockBufferOut);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer);
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset, size_t* lengthAtOffsetOut,
                                     size_t* totalLengthOut, char** dataPointerOut);

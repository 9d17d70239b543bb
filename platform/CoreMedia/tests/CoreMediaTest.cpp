/*
 * Tests pixel buffers and their shared surfaces, sample buffers, parameter set parsing and the
 * dictionary form of times. The surface tests play maker and receiver within one process: the
 * maker's descriptor goes to IOSurfaceCreateFromFileDescriptor, which makes a second, read-only
 * mapping of the same memory. The parsing tests cut sets short or build them bit by bit, to show
 * that incomplete input is refused.
 */
#include <CoreMedia/CoreMedia.h>
#include <CoreMedia/PyxaParameterSets.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// What a receiving process could try in order to write to a surface it was sent.
struct WriteAttempts
{
    // A flag is set when that route succeeded, so a properly sealed surface leaves them all false.
    bool mprotect = false, mapShared = false, reopened = false, written = false, resized = false;
    bool Any() const { return mprotect || mapShared || reopened || written || resized; }
};

// Needs a live surface. An attempt that succeeds does real harm, such as changing the first byte
// or truncating the memory, so this belongs only where every attempt should fail.
WriteAttempts TryToWrite(IOSurfaceRef received)
{
    WriteAttempts w;
    const int fd = IOSurfaceGetFileDescriptor(received);
    void* base = IOSurfaceGetBaseAddress(received);
    const size_t size = IOSurfaceGetAllocSize(received);
    w.mprotect = mprotect(base, size, PROT_READ | PROT_WRITE) == 0;
    void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    w.mapShared = shared != MAP_FAILED;
    if (w.mapShared)
        munmap(shared, size);
    // Opening through /proc creates a new file description with an access mode of its own, so it
    // is a separate route from mapping the received descriptor. The seals belong to the file
    // itself and hold here too.
    const int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (again >= 0) {
        void* reopened = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0);
        w.reopened = reopened != MAP_FAILED;
        if (w.reopened)
            munmap(reopened, size);
        close(again);
    }
    const uint8_t byte = 0x33;
    w.written = pwrite(fd, &byte, 1, 0) == 1;
    // Zero tries to shrink the memory and twice the size tries to grow it; each direction has its
    // own seal.
    w.resized = ftruncate(fd, 0) == 0 || ftruncate(fd, static_cast<off_t>(size) * 2) == 0;
    return w;
}

} // namespace

TEST(CoreMediaTest, OnlyTheMakerOfASurfaceWritesToIt)
{
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                  &buffer),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 2u);
    // 4:2:0 halves both directions: 64x48 luma has 32x24 chroma.
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), 32u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), 24u);
    auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    chroma[0] = 0x5A;

    // What a receiving process does with the descriptor it was sent: it sees the pixels ...
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer);
    // The call duplicates the descriptor, so the maker's surface and this one close their own.
    IOSurfaceRef mapped = IOSurfaceCreateFromFileDescriptor(IOSurfaceGetFileDescriptor(surface), 64, 48,
                                                            kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    ASSERT_NE(mapped, nullptr);
    CVPixelBufferRef view = nullptr;
    // The view retains the surface and counts as one use of it, which the use counts below rely
    // on.
    ASSERT_EQ(CVPixelBufferCreateWithIOSurface(nullptr, mapped, nullptr, &view), kCVReturnSuccess);
    EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(view, 1))[0], 0x5A);
    // Written after the receiver mapped the memory: seeing it proves that the pages are shared,
    // not copied.
    static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0))[5] = 7;
    EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(view, 0))[5], 7);
    // ... and has no way to change them, nor the size of their memory.
    const WriteAttempts w = TryToWrite(mapped);
    EXPECT_FALSE(w.Any()) << w.mprotect << w.mapShared << w.reopened << w.written << w.resized;
    // A fresh memfd reads as zeros, and the pwrite attempt aimed at this very byte; 0x33 here
    // would mean that it got through.
    EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0))[0], 0);
    // The maker still writes, as its pool reuses the buffer.
    chroma[1] = 0x6B;
    EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(view, 1))[1], 0x6B);

    // Each process counts its own uses; a handler hears when the last one ends.
    int idle = 0;
    // Setting the handler does not call it, although the view's use is already counted.
    IOSurfaceSetIdleHandler(mapped, [&] { ++idle; });
    EXPECT_EQ(IOSurfaceGetUseCount(mapped), 1);  // the view's
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 1); // the maker's buffer
    // Destroying the view takes the count from 1 to 0, which calls the handler. The surface itself
    // lives on through the reference from its creation.
    CVPixelBufferRelease(view);
    EXPECT_EQ(IOSurfaceGetUseCount(mapped), 0);
    EXPECT_EQ(idle, 1);
    IOSurfaceDecrementUseCount(mapped); // never below zero, and no second end
    EXPECT_EQ(IOSurfaceGetUseCount(mapped), 0);
    EXPECT_EQ(idle, 1);
    CFRelease(mapped);

    // A descriptor too small for the claimed size is refused rather than mapped past its end.
    EXPECT_EQ(IOSurfaceCreateFromFileDescriptor(IOSurfaceGetFileDescriptor(surface), 1920, 1080,
                                                kCVPixelFormatType_420YpCbCr8BiPlanarFullRange),
              nullptr);
    // `surface` was borrowed from this buffer without a retain, so the buffer is released only
    // after its last use.
    CVPixelBufferRelease(buffer);
}

TEST(CoreMediaTest, AReceiverMapsOnlyMemorySealedAsTheMakerSealsIt)
{
    // A memfd of the right size for 64x48 with the given seals, or a plain file.
    const size_t size = 8 * 4096; // more than 64x48 needs
    // 64x48 takes rows of 128 bytes, chroma at offset 12288 and 24 chroma rows, 15360 bytes in
    // all, rounded up to 16384. The 32768 here are enough, so a refusal comes from the seals or
    // the file type and not from the size.
    auto make = [&](int seals, bool plainFile) {
        int fd = plainFile ? open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                           : memfd_create("test-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
            return -1;
        // Seals come after sizing: with F_SEAL_GROW in place the new, empty memfd could not be
        // extended.
        if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0)
            return -1;
        return fd;
    };
    // The three partly sealed cases leave out one seal each, so that every required seal is shown
    // to matter by itself.
    const struct
    {
        const char* what;
        int seals;
        bool plainFile, mapped;
    } cases[] = {
        {"a plain file", 0, true, false},
        {"a memfd without seals", 0, false, false},
        {"a memfd that may still grow", F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE, false, false},
        {"a memfd that may still shrink", F_SEAL_GROW | F_SEAL_FUTURE_WRITE, false, false},
        {"a memfd that others may still write", F_SEAL_SHRINK | F_SEAL_GROW, false, false},
        {"a memfd sealed as the maker seals it", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = make(c.seals, c.plainFile);
        ASSERT_GE(fd, 0);
        IOSurfaceRef s =
            IOSurfaceCreateFromFileDescriptor(fd, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        EXPECT_EQ(s != nullptr, c.mapped);
        if (s)
            CFRelease(s);
        // Closed whether or not it was mapped, since a receiver keeps a duplicate and never takes
        // over the caller's descriptor.
        close(fd);
    }
}

// The limit counts received surfaces across the whole process, so one leaked by an earlier test
// would make this test come up short.
TEST(CoreMediaTest, AProcessKeepsABoundedNumberOfReceivedSurfaces)
{
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                  &buffer),
              kCVReturnSuccess);
    const int fd = IOSurfaceGetFileDescriptor(CVPixelBufferGetIOSurface(buffer));
    std::vector<IOSurfaceRef> received;
    // Allows one surface more than the limit: if the limit failed, the loop would still end, and
    // the size check below would catch it.
    while (received.size() <= IOSurfaceMaxReceived()) {
        IOSurfaceRef s =
            IOSurfaceCreateFromFileDescriptor(fd, 16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        if (!s)
            break;
        received.push_back(s);
    }
    EXPECT_EQ(received.size(), IOSurfaceMaxReceived());
    // Destroying one surface gives its place back, so the next attempt must succeed.
    CFRelease(received.back());
    received.pop_back();
    IOSurfaceRef again =
        IOSurfaceCreateFromFileDescriptor(fd, 16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_NE(again, nullptr);
    received.push_back(again);
    for (IOSurfaceRef s : received)
        CFRelease(s);
    CVPixelBufferRelease(buffer);
}

TEST(CoreMediaTest, PlanesOfOddSizesRoundUpForTheMakerAndTheReceiver)
{
    CVPixelBufferRef buffer = nullptr;
    // Odd sizes round the chroma plane up, in the receiving process as well.
    const struct
    {
        size_t width, height;
        // Sizes outside 1 to 16384 in either direction are invalid; the last two columns matter
        // only for successes.
        CVReturn result;
        size_t chromaWidth, chromaHeight;
    } sizes[] = {
        {63, 47, kCVReturnSuccess, 32, 24},      {1, 1, kCVReturnSuccess, 1, 1},
        {321, 180, kCVReturnSuccess, 161, 90},   {0, 48, kCVReturnInvalidSize, 0, 0},
        {64, 16385, kCVReturnInvalidSize, 0, 0},
    };
    // For 321x180 the chroma plane is (321 + 1) / 2 = 161 wide and 90 high, and its rows need at
    // least 322 bytes.
    for (const auto& c : sizes) {
        ASSERT_EQ(CVPixelBufferCreate(nullptr, c.width, c.height,
                                      kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer),
                  c.result)
            << c.width << "x" << c.height;
        // A refused creation has set `buffer` to null, so there is nothing to release.
        if (c.result != kCVReturnSuccess)
            continue;
        EXPECT_EQ(CVPixelBufferGetWidth(buffer), c.width);
        EXPECT_EQ(CVPixelBufferGetHeight(buffer), c.height);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), c.chromaWidth);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), c.chromaHeight);
        // Cb and Cr are interleaved, so a chroma column takes two bytes.
        EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), 2 * c.chromaWidth);
        // The last chroma row lies inside the memory.
        auto* lastRow = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) +
                        (c.chromaHeight - 1) * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        EXPECT_LE(lastRow + 2 * c.chromaWidth, static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer)) +
                                                   CVPixelBufferGetDataSize(buffer));
        // The receiver works out the layout from size and format alone and refuses memory smaller
        // than that, so success shows that both sides agree on odd sizes.
        IOSurfaceRef again = IOSurfaceCreateFromFileDescriptor(
            IOSurfaceGetFileDescriptor(CVPixelBufferGetIOSurface(buffer)), c.width, c.height,
            kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        EXPECT_NE(again, nullptr);
        if (again)
            CFRelease(again);
        CVPixelBufferRelease(buffer);
    }
    // The size is valid here, so only the format can be the reason for refusal.
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 64, 48, 0x79757679, nullptr, &buffer),
              kCVReturnInvalidPixelFormat);
}

TEST(CoreMediaTest, SampleKeepsItsBlockAndDescription)
{
    // The block buffer refers to this array without owning it, so the array has to outlive the
    // sample.
    uint8_t bytes[16] = {};
    CMBlockBufferRef block = nullptr;
    // Offset 4 plus length 13 ends at 17, one byte past the 16 available.
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, 16, nullptr, nullptr, 4, 13, 0, &block),
              kCMBlockBufferBadLengthParameterErr);
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, 16, nullptr, nullptr, 0, 16, 0, &block),
              noErr);

    // Frames per packet is left at 0; the description is expected to fill in the 1024 of an AAC
    // packet.
    AudioStreamBasicDescription asbd{48000, kAudioFormatMPEG4AAC, 0, 0, 0, 0, 2, 0, 0};
    CMAudioFormatDescriptionRef desc = nullptr;
    ASSERT_EQ(CMAudioFormatDescriptionCreate(nullptr, &asbd, 0, nullptr, 0, nullptr, nullptr, &desc), noErr);
    EXPECT_EQ(CMAudioFormatDescriptionGetStreamBasicDescription(desc)->mFramesPerPacket, 1024u);

    // Only the presentation time is valid: 3003 / 30000 = 0.1001 seconds. Duration and decode time
    // stay invalid.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(3003, 30000), kCMTimeInvalid};
    size_t size = 16;
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(
        CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, desc, 1, 1, &timing, 1, &size, &sample),
        noErr);
    // From here the sample's own references alone keep the block and the description alive, which
    // the reads below depend on.
    CFRelease(block);
    CFRelease(desc);
    char* data = nullptr;
    EXPECT_EQ(CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(sample), 0, nullptr, nullptr, &data),
              noErr);
    EXPECT_EQ(data, reinterpret_cast<char*>(bytes)); // wrapped, not copied
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample)), 0.1001);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDuration(sample)));
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(CMSampleBufferGetFormatDescription(sample)),
              kAudioFormatMPEG4AAC);
    CFRelease(sample);

    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMake(1, 0)));
    // The same description with no channels has to be refused.
    asbd.mChannelsPerFrame = 0;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(nullptr, &asbd, 0, nullptr, 0, nullptr, nullptr, &desc),
              kCMFormatDescriptionError_InvalidParameter);
}

TEST(CoreMediaTest, ParameterSetsThatDoNotParseAreRefused)
{
    // A complete 1280x720 sequence parameter set (x264, high profile), cut at every length.
    const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00,
                           0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60};
    const uint8_t pps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    for (size_t n = 1; n <= sizeof(sps); ++n) {
        const uint8_t* sets[] = {sps, pps};
        // The picture parameter set stays whole, so the outcome depends only on where the sequence
        // parameter set is cut.
        size_t sizes[] = {n, sizeof(pps)};
        CMFormatDescriptionRef desc = nullptr;
        OSStatus s = CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &desc);
        if (n < 9) { // cut before the cropping fields
            EXPECT_EQ(s, kCMFormatDescriptionError_InvalidParameter) << n;
        }
        // A longer cut may be accepted, since the size comes before the end of the set, but then
        // it must be right. The set codes 79 and 44, meaning 80 by 45 macroblocks of 16, so
        // 1280x720 without cropping.
        if (s == noErr) {
            EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desc).width, 1280);
            EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desc).height, 720);
            CFRelease(desc);
        }
    }
    const uint8_t* onlySps[] = {sps};
    size_t onlySize[] = {sizeof(sps)};
    CMFormatDescriptionRef desc = nullptr;
    // A sequence parameter set without a picture parameter set is not enough for a description.
    EXPECT_NE(CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 1, onlySps, onlySize, 4, &desc),
              noErr);
}

namespace {

// An HEVC picture parameter set from its header to entropy_coding_sync_enabled_flag, then its
// stop bit.
std::vector<uint8_t> HevcPps(bool cuQpDelta, bool wavefront)
{
    std::vector<bool> bits;
    // Writes the low n bits of v, highest first, matching the order in which the parser reads.
    const auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            bits.push_back((v >> i) & 1);
    };
    // Exp-Golomb writer: v + 1 in binary after one zero fewer than its digits. For 6 that is 111
    // after two zeros, 00111.
    const auto ue = [&](uint32_t v) {
        int len = 0;
        for (uint32_t x = v + 1; x > 1; x >>= 1)
            ++len;
        put(0, len);
        put(v + 1, len + 1);
    };
    ue(3);        // pps id
    ue(0);        // sps id
    put(0x15, 7); // flags and extra header bits
    ue(2);        // l0 references
    ue(0);        // l1 references
    ue(6);        // init_qp_minus26 = -3
    put(1, 2);    // constrained intra, transform skip
    // The depth that follows exists only when this flag is set, and it moves every later field by
    // five bits.
    put(cuQpDelta, 1);
    if (cuQpDelta)
        ue(4);
    ue(1);     // cb offset +1
    ue(2);     // cr offset -1
    put(4, 5); // ... tiles off
    put(wavefront, 1);
    put(1, 1);
    // Two-byte NAL unit header: (0x44 >> 1) & 0x3F is 34, a picture parameter set.
    std::vector<uint8_t> pps = {0x44, 0x01};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        // Packs eight bits to a byte and fills the last one with zeros. The values chosen above
        // leave no two zero bytes in a row, so no emulation-prevention bytes are needed.
        for (size_t k = 0; k < 8; ++k)
            byte = static_cast<uint8_t>(byte << 1 | (i + k < bits.size() && bits[i + k]));
        pps.push_back(byte);
    }
    return pps;
}

} // namespace

TEST(CoreMediaTest, HevcWavefrontRowsReadFromThePictureParameterSet)
{
    // Both settings of the first flag are tried because a parser that mishandled the optional
    // depth would read the wavefront flag from the wrong place.
    for (bool cuQpDelta : {false, true}) {
        for (bool wavefront : {false, true}) {
            const std::vector<uint8_t> pps = HevcPps(cuQpDelta, wavefront);
            EXPECT_EQ(pyxa_media::HevcPpsWavefrontRows(pps.data(), pps.size()), wavefront) << cuQpDelta;
            // Cut before the flag, or not a picture parameter set: no wavefront rows.
            EXPECT_FALSE(pyxa_media::HevcPpsWavefrontRows(pps.data(), 4));
            std::vector<uint8_t> sps = pps;
            // 0x42 makes the type 33 and leaves all other bits as they were, so only the type
            // check can refuse it.
            sps[0] = 0x42;
            EXPECT_FALSE(pyxa_media::HevcPpsWavefrontRows(sps.data(), sps.size()));
        }
    }
}

TEST(CoreMediaTest, TimeSurvivesItsDictionaryForm)
{
    const CMTime t = CMTimeMake(1001, 30000);
    CFDictionaryRef d = CMTimeCopyAsDictionary(t, nullptr);
    const CMTime back = CMTimeMakeFromDictionary(d);
    // The time was read back as a plain struct, so it does not need the dictionary any more.
    CFRelease(d);
    EXPECT_EQ(back.value, 1001);
    EXPECT_EQ(back.timescale, 30000);
    EXPECT_TRUE(CMTIME_IS_VALID(back));
    CFMutableDictionaryRef empty = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    // No value key is present, so the reader gives up at its first lookup.
    EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMakeFromDictionary(empty)));
    CFRelease(empty);
}

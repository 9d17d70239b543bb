// Audio formats and the PCM and compressed buffers.
#include <AVFoundation/AVAudioBuffer.h>

#include <mutex>

namespace {

// Registers a class name with the runtime, one caller at a time. The typeID() methods keep the
// result in a function-local static, so each of them registers its name on the first call and
// returns the same id from then on.
CFTypeID TypeID(const char* name)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    return _CFRuntimeRegisterType(name);
}

} // namespace

CFTypeID AVAudioFormat::typeID() const
{
    static const CFTypeID id = TypeID("AVAudioFormat");
    return id;
}

std::string AVAudioFormat::descriptionText() const
{
    return "<AVAudioFormat " + std::to_string(m_Asbd.mChannelsPerFrame) + " ch, " +
           std::to_string(static_cast<long>(m_Asbd.mSampleRate)) + " Hz>";
}

NSRef<AVAudioFormat> AVAudioFormat::initWithStreamDescription(const AudioStreamBasicDescription* asbd)
{
    // The rate test is written as a negation so that NaN is refused along with zero and negative
    // rates.
    if (!asbd || !(asbd->mSampleRate > 0) || asbd->mChannelsPerFrame == 0 || asbd->mFormatID == 0)
        return nullptr;
    auto format = NSRef<AVAudioFormat>::adopt(new AVAudioFormat);
    format->m_Asbd = *asbd;
    // The common format follows from the float flag and the sample width together: 32 bits with
    // the flag is Float32, 32 bits without it is Int32. A width that matches neither branch, or a
    // format other than linear PCM, keeps AVAudioOtherFormat and is still a valid format.
    if (asbd->mFormatID == kAudioFormatLinearPCM && (asbd->mFormatFlags & kAudioFormatFlagIsFloat)) {
        if (asbd->mBitsPerChannel == 32)
            format->m_Common = AVAudioPCMFormatFloat32;
        else if (asbd->mBitsPerChannel == 64)
            format->m_Common = AVAudioPCMFormatFloat64;
    } else if (asbd->mFormatID == kAudioFormatLinearPCM) {
        if (asbd->mBitsPerChannel == 16)
            format->m_Common = AVAudioPCMFormatInt16;
        else if (asbd->mBitsPerChannel == 32)
            format->m_Common = AVAudioPCMFormatInt32;
    }
    return format;
}

// Builds a packed linear PCM description for the chosen sample type and hands it to
// initWithStreamDescription. AVAudioOtherFormat has no sample width, so it falls to the default
// case and gives nil.
NSRef<AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat common, double sampleRate,
                                                         AVAudioChannelCount channels, bool interleaved)
{
    uint32_t bits = 0;
    AudioFormatFlags flags = kAudioFormatFlagIsPacked;
    switch (common) {
    case AVAudioPCMFormatFloat32:
        bits = 32;
        flags |= kAudioFormatFlagIsFloat;
        break;
    case AVAudioPCMFormatFloat64:
        bits = 64;
        flags |= kAudioFormatFlagIsFloat;
        break;
    case AVAudioPCMFormatInt16:
        bits = 16;
        break;
    case AVAudioPCMFormatInt32:
        bits = 32;
        break;
    default:
        return nullptr;
    }
    if (!(sampleRate > 0) || channels == 0)
        return nullptr;
    if (!interleaved)
        flags |= kAudioFormatFlagIsNonInterleaved;
    // In non-interleaved audio each channel has its own buffer, so a frame there counts one
    // sample. Stereo Float32 gives 32 / 8 * 2 = 8 bytes interleaved and 4 bytes non-interleaved.
    // With one frame per packet, the same number serves as the packet size.
    const uint32_t frameBytes = (bits / 8) * (interleaved ? channels : 1);
    AudioStreamBasicDescription asbd{
        sampleRate, kAudioFormatLinearPCM, flags, frameBytes, 1, frameBytes, channels, bits, 0};
    auto format = initWithStreamDescription(&asbd);
    if (format)
        format->m_Common = common;
    return format;
}

// The buffer list points into m_Storage, so the vector must keep its size for the life of the
// object; a reallocation would leave mData dangling. The storage starts zeroed and the byte size
// starts at 0, meaning nothing is filled yet.
AVAudioBuffer::AVAudioBuffer(NSRef<AVAudioFormat> format, size_t bytes, uint32_t channels)
    : m_Format(std::move(format)), m_Storage(bytes)
{
    m_List.mNumberBuffers = 1;
    m_List.mBuffers[0].mNumberChannels = channels;
    m_List.mBuffers[0].mDataByteSize = 0;
    m_List.mBuffers[0].mData = m_Storage.data();
}

// The format is copied to the base, not moved, because the same argument list reads channelCount()
// through it and the order of evaluation is unspecified.
AVAudioPCMBuffer::AVAudioPCMBuffer(NSRef<AVAudioFormat> format, AVAudioFrameCount capacity,
                                   uint32_t bytesPerFrame)
    : AVAudioBuffer(format, size_t(capacity) * bytesPerFrame, format->channelCount()), m_Capacity(capacity),
      m_BytesPerFrame(bytesPerFrame)
{
}

CFTypeID AVAudioPCMBuffer::typeID() const
{
    static const CFTypeID id = TypeID("AVAudioPCMBuffer");
    return id;
}

NSRef<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat* format,
                                                            AVAudioFrameCount frameCapacity)
{
    if (!format || frameCapacity == 0 || format->streamDescription()->mFormatID != kAudioFormatLinearPCM ||
        !format->isInterleaved() || format->streamDescription()->mBytesPerFrame == 0)
        return nullptr;
    const uint32_t bytesPerFrame = format->streamDescription()->mBytesPerFrame;
    // The product is taken in 64 bits so it cannot wrap, and is limited to 1 GiB. This also keeps
    // the 32-bit byte size computed in setFrameLength from overflowing. At 8 bytes per frame, 1024
    // frames need 8192 bytes and pass, while 200,000,000 frames need 1.6 billion and give nil.
    if (uint64_t(frameCapacity) * bytesPerFrame > (1ull << 30))
        return nullptr;
    return NSRef<AVAudioPCMBuffer>::adopt(
        new AVAudioPCMBuffer(NSRef<AVAudioFormat>::retain(format), frameCapacity, bytesPerFrame));
}

// Keeps the frame count and the list's byte size in step. With a capacity of 1024 frames of 8
// bytes, a length of 2000 becomes 1024 and the byte size 8192.
void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount length)
{
    m_Length = length > m_Capacity ? m_Capacity : length;
    m_List.mBuffers[0].mDataByteSize = m_Length * m_BytesPerFrame;
}

AVAudioCompressedBuffer::AVAudioCompressedBuffer(NSRef<AVAudioFormat> format, AVAudioPacketCount capacity,
                                                 long maximumPacketSize)
    : AVAudioBuffer(format, size_t(capacity) * static_cast<size_t>(maximumPacketSize),
                    format->channelCount()),
      m_Descriptions(capacity), m_MaximumPacketSize(maximumPacketSize)
{
}

CFTypeID AVAudioCompressedBuffer::typeID() const
{
    static const CFTypeID id = TypeID("AVAudioCompressedBuffer");
    return id;
}

NSRef<AVAudioCompressedBuffer> AVAudioCompressedBuffer::initWithFormat(AVAudioFormat* format,
                                                                       AVAudioPacketCount packetCapacity,
                                                                       long maximumPacketSize)
{
    // The sign of maximumPacketSize is tested before the cast to unsigned, which would turn a
    // negative size into a huge one.
    if (!format || packetCapacity == 0 || maximumPacketSize <= 0 ||
        uint64_t(packetCapacity) * uint64_t(maximumPacketSize) > (1ull << 30))
        return nullptr;
    return NSRef<AVAudioCompressedBuffer>::adopt(
        new AVAudioCompressedBuffer(NSRef<AVAudioFormat>::retain(format), packetCapacity, maximumPacketSize));
}

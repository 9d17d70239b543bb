// Converts AAC packets to interleaved 32-bit float PCM of the same rate and channel count, on
// libavcodec's AAC decoder.
#pragma once

#include <AVFoundation/AVAudioBuffer.h>

#include <functional>

enum AVAudioConverterPrimeMethod : long
{
    AVAudioConverterPrimeMethod_Pre = 0,
    AVAudioConverterPrimeMethod_Normal = 1,
    AVAudioConverterPrimeMethod_None = 2,
};

enum AVAudioConverterInputStatus : long
{
    AVAudioConverterInputStatus_HaveData = 0,
    AVAudioConverterInputStatus_NoDataNow = 1,
    AVAudioConverterInputStatus_EndOfStream = 2,
};

enum AVAudioConverterOutputStatus : long
{
    AVAudioConverterOutputStatus_HaveData = 0,
    AVAudioConverterOutputStatus_InputRanDry = 1,
    AVAudioConverterOutputStatus_EndOfStream = 2,
    AVAudioConverterOutputStatus_Error = 3,
};

// Asked for input whenever the converter needs packets; returns a compressed buffer with
// outStatus HaveData, or sets another status (the buffer is then ignored).
using AVAudioConverterInputBlock = std::function<AVAudioBuffer*(AVAudioPacketCount inNumberOfPackets,
                                                                AVAudioConverterInputStatus* outStatus)>;

enum : OSStatus
{
    kAudioConverterErr_FormatNotSupported = 0x666D743F,              // 'fmt?'
    kAudioConverterErr_InvalidInputSize = 0x696E737A,                // 'insz'
    kAudioConverterErr_RequiresPacketDescriptionsError = 0x21706B64, // '!pkd'
    kAudioConverterErr_UnspecifiedError = 0x77686174,                // 'what'
};

class AVAudioConverter : public NSObject
{
public:
    // Nil unless `from` is AAC (LC) and `to` interleaved float32 PCM of the same rate and channel
    // count (1 to 6, or 8).
    static NSRef<AVAudioConverter> initFromFormat(AVAudioFormat* from, AVAudioFormat* to);

    AVAudioConverterPrimeMethod primeMethod() const { return m_PrimeMethod; }
    void setPrimeMethod(AVAudioConverterPrimeMethod method) { m_PrimeMethod = method; }

    // Fills outputBuffer (from frame 0) with decoded frames until it is full or the block has no
    // more input. HaveData when frames were written (frameLength tells how many), InputRanDry or
    // EndOfStream when none were, Error (with *outError set) for a packet that cannot be decoded
    // or is described outside its buffer. Decoded frames beyond the capacity wait for the next
    // call.
    AVAudioConverterOutputStatus convertToBuffer(AVAudioBuffer* outputBuffer, OSStatus* outError,
                                                 const AVAudioConverterInputBlock& inputBlock);
    void reset();

    CFTypeID typeID() const override;
    const char* className() const override { return "AVAudioConverter"; }
    std::string descriptionText() const override { return "<AVAudioConverter>"; }

private:
    AVAudioConverter() = default;
    ~AVAudioConverter() override;
    struct Impl;
    Impl* m_Impl = nullptr;
    AVAudioConverterPrimeMethod m_PrimeMethod = AVAudioConverterPrimeMethod_Normal;
};

#pragma once

#include <AVFoundation/AVAudioFormat.h>

#include <vector>

// Memory for audio of one format, described by a one-buffer AudioBufferList.
class AVAudioBuffer : public NSObject
{
public:
    AVAudioFormat* format() const { return m_Format.get(); }
    const AudioBufferList* audioBufferList() const { return &m_List; }
    AudioBufferList* mutableAudioBufferList() { return &m_List; }

protected:
    AVAudioBuffer(NSRef<AVAudioFormat> format, size_t bytes, uint32_t channels);
    NSRef<AVAudioFormat> m_Format;
    std::vector<uint8_t> m_Storage;
    AudioBufferList m_List{};
};

// Interleaved PCM of up to frameCapacity frames; frameLength is how many are filled.
class AVAudioPCMBuffer : public AVAudioBuffer
{
public:
    // Nil unless the format is interleaved linear PCM and the capacity is not 0.
    static NSRef<AVAudioPCMBuffer> initWithPCMFormat(AVAudioFormat* format, AVAudioFrameCount frameCapacity);

    AVAudioFrameCount frameCapacity() const { return m_Capacity; }
    AVAudioFrameCount frameLength() const { return m_Length; }
    // Also sets the buffer list's byte size; lengths above the capacity are clamped to it.
    void setFrameLength(AVAudioFrameCount length);
    uint32_t bytesPerFrame() const { return m_BytesPerFrame; }

    CFTypeID typeID() const override;
    const char* className() const override { return "AVAudioPCMBuffer"; }
    std::string descriptionText() const override { return "<AVAudioPCMBuffer>"; }

private:
    AVAudioPCMBuffer(NSRef<AVAudioFormat> format, AVAudioFrameCount capacity, uint32_t bytesPerFrame);
    AVAudioFrameCount m_Capacity;
    AVAudioFrameCount m_Length = 0;
    uint32_t m_BytesPerFrame;
};

// Compressed packets: up to packetCapacity packets of at most maximumPacketSize bytes each, in
// data(), described by packetDescriptions(); the buffer list's byte size is the bytes in use.
class AVAudioCompressedBuffer : public AVAudioBuffer
{
public:
    static NSRef<AVAudioCompressedBuffer>
    initWithFormat(AVAudioFormat* format, AVAudioPacketCount packetCapacity, long maximumPacketSize);

    void* data() { return m_Storage.data(); }
    AudioStreamPacketDescription* packetDescriptions() { return m_Descriptions.data(); }
    AVAudioPacketCount packetCapacity() const
    {
        return static_cast<AVAudioPacketCount>(m_Descriptions.size());
    }
    AVAudioPacketCount packetCount() const { return m_Count; }
    void setPacketCount(AVAudioPacketCount count) { m_Count = count; }
    long maximumPacketSize() const { return m_MaximumPacketSize; }
    uint32_t byteCapacity() const { return static_cast<uint32_t>(m_Storage.size()); }
    uint32_t byteLength() const { return m_List.mBuffers[0].mDataByteSize; }

    CFTypeID typeID() const override;
    const char* className() const override { return "AVAudioCompressedBuffer"; }
    std::string descriptionText() const override { return "<AVAudioCompressedBuffer>"; }

private:
    AVAudioCompressedBuffer(NSRef<AVAudioFormat> format, AVAudioPacketCount capacity, long maximumPacketSize);
    std::vector<AudioStreamPacketDescription> m_Descriptions;
    AVAudioPacketCount m_Count = 0;
    long m_MaximumPacketSize;
};

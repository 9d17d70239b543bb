// Encoded and decoded media frames. Frames and their payloads are shared by reference count and
// never copied on their way through the pipeline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using ByteVector = std::vector<uint8_t>;
using ByteVectorPtr = std::shared_ptr<ByteVector>;

// A new payload of n bytes, zero-filled.
inline ByteVectorPtr MakeByteVector(size_t n)
{
    return std::make_shared<ByteVector>(n);
}

class IData
{
public:
    virtual ~IData() = default;
    virtual const uint8_t* GetData() const = 0;
    virtual size_t GetSize() const = 0;
};

class IEncodedFrame : public IData
{
public:
    ~IEncodedFrame() override = default;
    const uint8_t* GetData() const override = 0;
    size_t GetSize() const override = 0;
    virtual bool IsKeyFrame() const = 0;

protected:
    explicit IEncodedFrame(uint64_t timestamp) : m_Timestamp(timestamp) {}

    const uint64_t m_Timestamp;
};

class CEncodedFrame : public IEncodedFrame
{
public:
    CEncodedFrame(uint64_t timestamp, ByteVectorPtr payload, bool keyFrame)
        : IEncodedFrame(timestamp), m_Payload(std::move(payload)), m_KeyFrame(keyFrame)
    {
    }
    ~CEncodedFrame() override = default;

    const uint8_t* GetData() const override { return m_Payload ? m_Payload->data() : nullptr; }
    size_t GetSize() const override { return m_Payload ? m_Payload->size() : 0; }
    bool IsKeyFrame() const override { return m_KeyFrame; }

    uint64_t GetTimestamp() const { return m_Timestamp; }

    // Writable payload for the holder that rewrites it in place (the decoder's worker).
    uint8_t* GetMutableData() { return m_Payload ? m_Payload->data() : nullptr; }
    const ByteVectorPtr& GetPayload() const { return m_Payload; }

    // Host arrival time in nanoseconds, stamped by the stream session before the frame goes to
    // a decoder; decoders copy it into the decoded frame.
    void SetReceiveTime(int64_t ns) { m_ReceiveTime.store(ns, std::memory_order_relaxed); }
    int64_t GetReceiveTime() const { return m_ReceiveTime.load(std::memory_order_relaxed); }
    // How long the session held the frame between its arrival and the decoder; decoders copy it.
    void SetHeldNs(int64_t ns) { m_HeldNs.store(ns, std::memory_order_relaxed); }
    int64_t GetHeldNs() const { return m_HeldNs.load(std::memory_order_relaxed); }

private:
    const ByteVectorPtr m_Payload;
    const bool m_KeyFrame;
    std::atomic<int64_t> m_ReceiveTime{0};
    std::atomic<int64_t> m_HeldNs{0};
};

class IDecodedFrame
{
public:
    virtual ~IDecodedFrame() = default;

    uint64_t GetTimestamp() const { return m_Timestamp; }

    // Receive time of the encoded frame this one was decoded from.
    void SetReceiveTime(int64_t ns) { m_ReceiveTime.store(ns, std::memory_order_relaxed); }
    int64_t GetReceiveTime() const { return m_ReceiveTime.load(std::memory_order_relaxed); }
    void SetHeldNs(int64_t ns) { m_HeldNs.store(ns, std::memory_order_relaxed); }
    int64_t GetHeldNs() const { return m_HeldNs.load(std::memory_order_relaxed); }

protected:
    explicit IDecodedFrame(uint64_t timestamp) : m_Timestamp(timestamp) {}

private:
    const uint64_t m_Timestamp;
    std::atomic<int64_t> m_ReceiveTime{0};
    std::atomic<int64_t> m_HeldNs{0};
};

class IDecodedVideoFrame : public IDecodedFrame
{
public:
    ~IDecodedVideoFrame() override = default;

protected:
    explicit IDecodedVideoFrame(uint64_t timestamp) : IDecodedFrame(timestamp) {}
};

// Interleaved PCM samples of one decoded audio block.
class CDecodedAudioFrame : public IDecodedFrame
{
public:
    CDecodedAudioFrame(uint64_t timestamp, ByteVectorPtr pcm)
        : IDecodedFrame(timestamp), m_Payload(std::move(pcm))
    {
    }
    ~CDecodedAudioFrame() override = default;

    const uint8_t* GetData() const { return m_Payload ? m_Payload->data() : nullptr; }
    size_t GetSize() const { return m_Payload ? m_Payload->size() : 0; }

private:
    const ByteVectorPtr m_Payload;
};

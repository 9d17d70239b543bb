/*
 * Decodes AAC packets to interleaved float PCM on a worker thread of its own. PushFrame queues
 * packets; Run takes the whole queue at once, converts packet by packet and hands each result to
 * the observer on that thread. m_Mutex guards the queue, the stop flag and the completed stream
 * description, while the converter and its buffers belong to Run alone. Destruction stops and
 * joins the thread, and packets still queued are dropped without being decoded.
 */
#include "media/decoders/AudioDecoder.h"

#include "media/LogStream.h"
#include "media/ThreadName.h"

#include <AVFoundation/AVFoundation.h>
#include <CoreMedia/CoreMedia.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFramesPerPacket = 1024;
// 4 * 1024 = 4096 bytes. This sizes the compressed input buffer, and Run skips packets that exceed
// that buffer's limit.
constexpr long kMaximumPacketSize = 4 * kFramesPerPacket;

bool IsPowerOfTwo(uint64_t n)
{
    // n & (n - 1) clears the lowest set bit, so only a power of two leaves 0: 8 & 7 is 0, but 6 &
    // 5 is 4. The first test excludes 0.
    return n && !(n & (n - 1));
}

} // namespace

AudioDecoderAAC2PCM::AudioDecoderAAC2PCM(IAudioDecoderObserver* observer, uint32_t rateNumerator,
                                         uint32_t rateDenominator, uint32_t channels, const std::string& name,
                                         const std::string& kind)
    : IAudioDecoder(name, kind), m_Observer(observer), m_RateNumerator(rateNumerator)
{
    // An integer division, so a fraction of a hertz is dropped. A zero denominator gives rate 0,
    // which the derived constructor refuses.
    m_Description.mSampleRate = rateDenominator ? static_cast<double>(rateNumerator / rateDenominator) : 0.0;
    m_Description.mFormatID = kAudioFormatMPEG4AAC;
    m_Description.mFramesPerPacket = kFramesPerPacket;
    m_Description.mChannelsPerFrame = channels;
}

AudioDecoderAAC2PCMIOS::AudioDecoderAAC2PCMIOS(IAudioDecoderObserver* observer, uint32_t rateNumerator,
                                               uint32_t rateDenominator, uint32_t channels,
                                               const std::string& name)
    : AudioDecoderAAC2PCM(observer, rateNumerator, rateDenominator, channels, name, "AudioDecoderAAC2PCMIOS")
{
    if (!(m_Description.mSampleRate > 0) || channels == 0) {
        CoreLogError("%sunusable audio description: rate %u/%u, %u channels", GetPrefix(), rateNumerator,
                     rateDenominator, channels);
        // No thread is started on this path. PushFrame recognises that by joinable() and ignores
        // its frames, so nothing piles up.
        return;
    }
    // Two seconds of packets.
    m_MaxQueued = static_cast<size_t>(2 * m_Description.mSampleRate / kFramesPerPacket) + 1;
    m_Thread = std::thread(&AudioDecoderAAC2PCMIOS::Run, this);
}

AudioDecoderAAC2PCMIOS::~AudioDecoderAAC2PCMIOS()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_one();
    if (m_Thread.joinable())
        m_Thread.join();
    m_Queue.clear();
}

AudioStreamBasicDescription AudioDecoderAAC2PCMIOS::GetCompletedStreamDescription()
{
    // Run fills the description in shortly after the thread starts; a call before that returns the
    // initial value.
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Completed;
}

void AudioDecoderAAC2PCMIOS::PushFrame(const std::shared_ptr<CEncodedFrame>& frame)
{
    if (!frame || !m_Thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Queue.size() >= m_MaxQueued) {
            // Every AAC packet stands alone: dropping the oldest keeps the sound current.
            m_Queue.pop_front();
            ++m_BacklogDrops;
        }
        m_Queue.push_back(frame);
    }
    m_Wake.notify_one();
}

void AudioDecoderAAC2PCMIOS::Run()
{
    SetCurrentThreadName("AudioDecoderAAC2PCMIOSThread (" + std::string(GetName()) + ")");

    // The plain description is the fallback if Core Media cannot complete it.
    AudioStreamBasicDescription completed = m_Description;
    CMAudioFormatDescriptionRef description = nullptr;
    if (CMAudioFormatDescriptionCreate(kCFAllocatorDefault, &m_Description, 0, nullptr, 0, nullptr, nullptr,
                                       &description) == noErr &&
        description) {
        // Copied by value because the pointer refers to memory owned by the description, which is
        // released next.
        completed = *CMAudioFormatDescriptionGetStreamBasicDescription(description);
        CFRelease(description);
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Completed = completed;
    }
    NSRef<AVAudioFormat> inputFormat = AVAudioFormat::initWithStreamDescription(&completed);
    // The last argument asks for interleaved samples, so all channels lie in one buffer. The copy
    // further down relies on this by reading mBuffers[0] alone.
    NSRef<AVAudioFormat> outputFormat = AVAudioFormat::initWithCommonFormat(
        AVAudioPCMFormatFloat32, m_Description.mSampleRate, m_Description.mChannelsPerFrame, true);
    NSRef<AVAudioConverter> converter =
        AVAudioConverter::initFromFormat(inputFormat.get(), outputFormat.get());
    if (converter)
        converter->setPrimeMethod(AVAudioConverterPrimeMethod_None);
    NSRef<AVAudioPCMBuffer> output =
        AVAudioPCMBuffer::initWithPCMFormat(outputFormat.get(), kFramesPerPacket);
    NSRef<AVAudioCompressedBuffer> input =
        AVAudioCompressedBuffer::initWithFormat(inputFormat.get(), 1, kMaximumPacketSize);
    if (!converter || !output || !input)
        CoreLogError("%scannot create the AAC converter", GetPrefix());

    for (;;) {
        std::deque<std::shared_ptr<CEncodedFrame>> batch;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Wake.wait(lock, [this] { return m_Stop || !m_Queue.empty(); });
            // A stop takes precedence over waiting packets.
            if (m_Stop)
                break;
            // The swap frees the lock for PushFrame during the conversion. m_Stop is not looked at
            // again until the batch is done, so the destructor may wait for all of it.
            batch.swap(m_Queue);
        }
        if (!converter || !output || !input)
            continue; // without a converter the frames are dropped, and memory stays bounded
        for (const auto& frame : batch) {
            const size_t size = frame->GetSize();
            // This check must stay ahead of the memcpy into the input buffer, which has room for
            // one packet of at most that size.
            if (size > static_cast<size_t>(input->maximumPacketSize())) {
                const uint64_t n = ++m_Oversized;
                // Logs the 1st, 2nd, 4th, 8th and so on, so a stream full of such packets cannot
                // flood the log.
                if (IsPowerOfTwo(n))
                    CoreLogError("%sAAC packet of %zu bytes skipped (%llu so far)", GetPrefix(), size,
                                 static_cast<unsigned long long>(n));
                continue;
            }
            uint64_t timestamp = 0;
            bool given = false;
            OSStatus error = noErr;
            // The block runs inside this call, so capturing locals by reference is sound. It
            // answers NoDataNow rather than end of stream, which leaves the converter ready for
            // the next packet.
            const AVAudioConverterOutputStatus status = converter->convertToBuffer(
                output.get(), &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus* inputStatus) {
                    *inputStatus = AVAudioConverterInputStatus_NoDataNow;
                    // One packet per conversion: offering it twice would repeat its sound.
                    if (given)
                        return static_cast<AVAudioBuffer*>(nullptr);
                    given = true;
                    AudioStreamPacketDescription& packet = input->packetDescriptions()[0];
                    packet = AudioStreamPacketDescription{0, 0, 0};
                    input->setPacketCount(1);
                    if (size)
                        std::memcpy(input->data(), frame->GetData(), size);
                    packet.mDataByteSize = static_cast<uint32_t>(size);
                    input->mutableAudioBufferList()->mBuffers[0].mDataByteSize = static_cast<uint32_t>(size);
                    timestamp = frame->GetTimestamp();
                    if (size == 0)
                        return static_cast<AVAudioBuffer*>(nullptr);
                    *inputStatus = AVAudioConverterInputStatus_HaveData;
                    return static_cast<AVAudioBuffer*>(input.get());
                });
            if (status != AVAudioConverterOutputStatus_HaveData)
                continue;
            const AudioBuffer& pcm = output->audioBufferList()->mBuffers[0];
            // The output buffer is reused for the next packet, so the samples are copied into
            // memory that the frame keeps. A full stereo packet takes 1024 * 2 * 4 = 8192 bytes.
            ByteVectorPtr bytes = MakeByteVector(pcm.mDataByteSize);
            if (pcm.mDataByteSize)
                std::memcpy(bytes->data(), pcm.mData, pcm.mDataByteSize);
            auto decoded = std::make_shared<CDecodedAudioFrame>(timestamp, bytes);
            decoded->SetReceiveTime(frame->GetReceiveTime());
            // Called without m_Mutex held, so the observer may push frames from here. It must not
            // destroy the decoder, since the thread would then join itself.
            m_Observer->audioDecoderDidDecodeAudioFrame(decoded);
        }
    }
}

// AAC to interleaved float PCM on libavcodec's AAC decoder.
#include <AVFoundation/AVAudioConverter.h>

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// AudioSpecificConfig of a raw AAC stream: object type, rate index (or the explicit rate) and
// channel configuration. Empty when the description cannot be expressed.
std::vector<uint8_t> AudioSpecificConfig(const AudioStreamBasicDescription& asbd)
{
    // The position of a rate in this table is the value written to the stream configuration, so
    // the order must not change: 48000 is index 3, 44100 is index 4.
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    // For AAC the format flags carry the object type, and 0 is taken as AAC LC. The field is 5
    // bits wide and 31 is its escape value, so 30 is the highest type that can be written
    // directly.
    uint32_t objectType = asbd.mFormatFlags ? asbd.mFormatFlags : kMPEG4Object_AAC_LC;
    if (objectType > 30)
        return {};
    // Counts 1 to 6 are their own configuration number, and 8 channels are configuration 7. A
    // count of 7 has no entry here and is refused.
    uint32_t channelConfig = asbd.mChannelsPerFrame;
    if (channelConfig == 8)
        channelConfig = 7;
    else if (channelConfig == 0 || channelConfig > 6)
        return {};
    const double rate = asbd.mSampleRate;
    // NaN fails this test too. The upper bound is what the 24-bit explicit rate field can hold.
    if (!(rate >= 1 && rate < (1 << 24)))
        return {};
    uint64_t bits = 0;
    int count = 0;
    // Appends the low n bits of v, most significant first. The longest configuration is 5 + 4 + 24
    // + 4 + 3 = 40 bits, which fits the 64-bit accumulator.
    auto put = [&](uint64_t v, int n) {
        bits = (bits << n) | (v & ((1ull << n) - 1));
        count += n;
    };
    put(objectType, 5);
    int index = -1;
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == rate)
            index = i;
    if (index >= 0) {
        put(static_cast<uint64_t>(index), 4);
    } else {
        // Index 15 announces that the rate itself follows in 24 bits.
        put(15, 4);
        put(static_cast<uint64_t>(rate), 24);
    }
    put(channelConfig, 4);
    put(0, 3); // frame length 1024, no core coder dependency, no extension
    while (count % 8)
        put(0, 1);
    std::vector<uint8_t> out(static_cast<size_t>(count / 8));
    // The first bit written becomes the top bit of byte 0. For AAC LC at 48000 Hz in stereo the
    // fields are 00010 0011 0010 000, which gives the two bytes 0x11 0x90.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * (out.size() - 1 - i)));
    return out;
}

CFTypeID ConverterTypeID()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    static const CFTypeID id = _CFRuntimeRegisterType("AVAudioConverter");
    return id;
}

} // namespace

// Owns the decoder state. The libavcodec free functions accept null pointers, so the destructor
// also works when initFromFormat gives up halfway.
struct AVAudioConverter::Impl
{
    ~Impl()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }

    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    uint32_t channels = 0;
    std::vector<float> leftover; // interleaved frames decoded beyond the last output buffer
    std::vector<uint8_t> input;  // one packet with libavcodec's padding
};

CFTypeID AVAudioConverter::typeID() const
{
    return ConverterTypeID();
}

AVAudioConverter::~AVAudioConverter()
{
    delete m_Impl;
}

NSRef<AVAudioConverter> AVAudioConverter::initFromFormat(AVAudioFormat* from, AVAudioFormat* to)
{
    if (!from || !to)
        return nullptr;
    const AudioStreamBasicDescription& in = *from->streamDescription();
    // The converter neither resamples nor mixes, so rate and channel count must match exactly.
    if (in.mFormatID != kAudioFormatMPEG4AAC || to->commonFormat() != AVAudioPCMFormatFloat32 ||
        !to->isInterleaved() || to->channelCount() != in.mChannelsPerFrame ||
        to->sampleRate() != in.mSampleRate)
        return nullptr;
    std::vector<uint8_t> asc = AudioSpecificConfig(in);
    if (asc.empty())
        return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec)
        return nullptr;
    auto converter = NSRef<AVAudioConverter>::adopt(new AVAudioConverter);
    // From here on the converter owns d, so each early return below also releases whatever has
    // been allocated.
    converter->m_Impl = new Impl;
    Impl& d = *converter->m_Impl;
    d.channels = in.mChannelsPerFrame;
    d.ctx = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.ctx || !d.packet || !d.frame)
        return nullptr;
    // The context takes ownership of extradata and frees it with libavcodec's allocator, hence
    // av_mallocz and not a pointer into asc. The decoder may read past the end, so zeroed padding
    // follows the bytes.
    d.ctx->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d.ctx->extradata)
        return nullptr;
    std::memcpy(d.ctx->extradata, asc.data(), asc.size());
    d.ctx->extradata_size = static_cast<int>(asc.size());
    // This is only a request. A decoder may still deliver planar floats, so convertToBuffer
    // handles both layouts.
    d.ctx->request_sample_fmt = AV_SAMPLE_FMT_FLT;
    if (avcodec_open2(d.ctx, codec, nullptr) < 0)
        return nullptr;
    return converter;
}

// Drops the frames held back and the decoder's history, so that the next packet is decoded as the
// start of a new stream.
void AVAudioConverter::reset()
{
    m_Impl->leftover.clear();
    avcodec_flush_buffers(m_Impl->ctx);
}

// Decoded audio passes through leftover on its way to the output: packets are decoded into it,
// then as many frames as fit are copied out. If the output has room for 1000 frames and a packet
// yields 1024, the last 24 stay and open the next call's output.
AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(AVAudioBuffer* outputBuffer,
                                                               OSStatus* outError,
                                                               const AVAudioConverterInputBlock& inputBlock)
{
    auto fail = [&](OSStatus status) {
        if (outError)
            *outError = status;
        return AVAudioConverterOutputStatus_Error;
    };
    if (outError)
        *outError = noErr;
    auto* out = dynamic_cast<AVAudioPCMBuffer*>(outputBuffer);
    if (!out || out->format()->commonFormat() != AVAudioPCMFormatFloat32 ||
        out->format()->channelCount() != m_Impl->channels || !inputBlock)
        return fail(kAudioConverterErr_FormatNotSupported);
    Impl& d = *m_Impl;
    const uint32_t channels = d.channels;
    float* dst = static_cast<float*>(out->mutableAudioBufferList()->mBuffers[0].mData);
    const AVAudioFrameCount capacity = out->frameCapacity();
    AVAudioFrameCount filled = 0;

    auto takeLeftover = [&]() {
        size_t frames = std::min<size_t>(d.leftover.size() / channels, capacity - filled);
        if (frames == 0)
            return;
        std::memcpy(dst + size_t(filled) * channels, d.leftover.data(), frames * channels * sizeof(float));
        d.leftover.erase(d.leftover.begin(), d.leftover.begin() + static_cast<ptrdiff_t>(frames * channels));
        filled += static_cast<AVAudioFrameCount>(frames);
    };
    // Older frames go out first to keep the audio in order. If they fill the buffer, the loop is
    // skipped and the block is not asked for input.
    takeLeftover();

    AVAudioConverterOutputStatus dryStatus = AVAudioConverterOutputStatus_InputRanDry;
    while (filled < capacity) {
        // A block that leaves the status untouched counts as having no data, which ends the loop.
        AVAudioConverterInputStatus status = AVAudioConverterInputStatus_NoDataNow;
        AVAudioBuffer* given = inputBlock(1, &status);
        if (status == AVAudioConverterInputStatus_EndOfStream)
            dryStatus = AVAudioConverterOutputStatus_EndOfStream;
        if (status != AVAudioConverterInputStatus_HaveData)
            break;
        // The cast gives null for a null buffer as well as for one of another type, so both end in
        // the same error.
        auto* in = dynamic_cast<AVAudioCompressedBuffer*>(given);
        if (!in || in->packetCount() == 0)
            return fail(kAudioConverterErr_RequiresPacketDescriptionsError);
        // The caller sets the packet count and the byte length, so both are checked against the
        // real storage before anything is read through them.
        if (in->packetCount() > in->packetCapacity() || in->byteLength() > in->byteCapacity())
            return fail(kAudioConverterErr_InvalidInputSize);
        for (AVAudioPacketCount i = 0; i < in->packetCount(); ++i) {
            const AudioStreamPacketDescription& pd = in->packetDescriptions()[i];
            // The sign is tested before the unsigned cast. The sum is formed in 64 bits, where a
            // non-negative offset plus a 32-bit size cannot wrap.
            if (pd.mStartOffset < 0 || pd.mDataByteSize == 0 ||
                uint64_t(pd.mStartOffset) + pd.mDataByteSize > in->byteLength())
                return fail(kAudioConverterErr_InvalidInputSize);
            // libavcodec may read beyond the packet's end, so the bytes are copied to a buffer
            // with room for zeroed padding. Only the true size is given to the decoder.
            d.input.assign(static_cast<const uint8_t*>(in->data()) + pd.mStartOffset,
                           static_cast<const uint8_t*>(in->data()) + pd.mStartOffset + pd.mDataByteSize);
            d.input.resize(pd.mDataByteSize + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            av_packet_unref(d.packet);
            d.packet->data = d.input.data();
            d.packet->size = static_cast<int>(pd.mDataByteSize);
            int err = avcodec_send_packet(d.ctx, d.packet);
            // The packet only borrowed d.input, whose memory may move on the next assign, so it
            // must not keep the pointer.
            d.packet->data = nullptr;
            d.packet->size = 0;
            if (err < 0)
                return fail(kAudioConverterErr_UnspecifiedError);
            // The decoder is drained after each packet, since it may refuse another one while
            // frames are waiting.
            while ((err = avcodec_receive_frame(d.ctx, d.frame)) == 0) {
                const int n = d.frame->nb_samples;
                if (static_cast<uint32_t>(d.frame->ch_layout.nb_channels) != channels) {
                    av_frame_unref(d.frame);
                    return fail(kAudioConverterErr_FormatNotSupported);
                }
                const size_t start = d.leftover.size();
                d.leftover.resize(start + size_t(n) * channels);
                float* to = d.leftover.data() + start;
                // Planar output has one array per channel and is interleaved here. In stereo,
                // sample 3 of channel 1 lands at index 3 * 2 + 1 = 7.
                if (d.frame->format == AV_SAMPLE_FMT_FLTP) {
                    for (int s = 0; s < n; ++s)
                        for (uint32_t c = 0; c < channels; ++c)
                            to[size_t(s) * channels + c] =
                                reinterpret_cast<const float*>(d.frame->extended_data[c])[s];
                } else if (d.frame->format == AV_SAMPLE_FMT_FLT) {
                    std::memcpy(to, d.frame->data[0], size_t(n) * channels * sizeof(float));
                } else {
                    av_frame_unref(d.frame);
                    return fail(kAudioConverterErr_FormatNotSupported);
                }
                av_frame_unref(d.frame);
            }
            // EAGAIN is the normal end of draining: the decoder wants another packet.
            if (err != AVERROR(EAGAIN) && err != AVERROR_EOF)
                return fail(kAudioConverterErr_UnspecifiedError);
        }
        // If the decoder gave no frames for this input, filled is unchanged and the loop asks for
        // more.
        takeLeftover();
    }
    out->setFrameLength(filled);
    // dryStatus counts only when nothing was written. With some frames delivered the result is
    // HaveData, even if the block has just reported the end of the stream.
    return filled > 0 ? AVAudioConverterOutputStatus_HaveData : dryStatus;
}

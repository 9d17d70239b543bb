#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Live media of the simulated camera: a moving test picture with a frame counter and a tone,
// encoded with libavcodec the way the camera sends them (Annex B access units with parameter sets
// on every key frame, no B-frames; raw AAC packets of 1024 samples).

namespace camera_sim {
namespace media {

enum class EVideoCodec
{
    H264,
    H265
};

struct SAccessUnit
{
    std::vector<uint8_t> data; // Annex B
    bool keyFrame = false;
    uint64_t timestamp = 0; // in 1/rateNumerator units (rateDenominator per frame)
    uint32_t frameCounter = 0;
};

struct SVideoEncoderConfig
{
    EVideoCodec codec = EVideoCodec::H264;
    int width = 640;
    int height = 360;
    uint32_t rateNumerator = 30000;
    uint32_t rateDenominator = 1001;
    int keyInterval = 30;
    int bitRate = 2000000;
    int threads = 1;
    bool lensSei = true; // insert lens and crop records into every access unit
    bool cropSei = true;
};

// Lens and crop values written into the SEI records; read back by the system's SEI readers.
struct SLensRecord
{
    float focus[3] = {0, 0, 0};    // whole numbers up to 32767
    float aperture[3] = {0, 0, 0}; // below 32768
    float zoom[3] = {0, 0, 0};
    uint8_t flags = 0; // seven bits
};

struct SCropRecord
{
    float x = 0, y = 0, width = 1, height = 1; // fractions of the picture
};

class CVideoEncoder
{
public:
    explicit CVideoEncoder(const SVideoEncoderConfig& config);
    ~CVideoEncoder();
    CVideoEncoder(const CVideoEncoder&) = delete;
    CVideoEncoder& operator=(const CVideoEncoder&) = delete;

    // Encodes the next picture (counter = number of pictures encoded before). Throws on failure.
    SAccessUnit EncodeNext();
    // Pictures the sensor took but nobody encoded (the encoder fell behind): their counters and
    // time stamps are passed over.
    void Skip(uint32_t pictures) { m_Counter += pictures; }
    void ForceKeyFrame() { m_ForceKey = true; }
    void SetLens(const SLensRecord& lens) { m_Lens = lens; }
    void SetCrop(const SCropRecord& crop) { m_Crop = crop; }
    const SVideoEncoderConfig& Config() const { return m_Config; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
    SVideoEncoderConfig m_Config;
    SLensRecord m_Lens;
    SCropRecord m_Crop;
    uint32_t m_Counter = 0;
    bool m_ForceKey = false;
};

struct SAudioPacket
{
    std::vector<uint8_t> data; // one raw AAC packet
    uint64_t timestamp = 0;    // in samples
};

class CAudioEncoder
{
public:
    CAudioEncoder(int sampleRate, int channels, double toneHz = 440.0, int bitRate = 128000);
    ~CAudioEncoder();
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    // Encodes the next 1024 samples of the tone; returns the packets the encoder gave back
    // (none while it fills its look-ahead).
    std::vector<SAudioPacket> EncodeNext();
    // The tone's sample value of a channel at a sample index, as fed to the encoder.
    float ToneSample(uint64_t index) const;
    // Samples whose time stamp (as the packets count them) this says yes to are fed as silence.
    void SetSilence(std::function<bool(uint64_t stamp)> silent) { m_Silent = std::move(silent); }
    // How far the packets' time stamps run ahead of the samples fed: the encoder's look-ahead, so
    // that the sample fed at index i is decoded from the packets at time stamp i + Delay().
    uint64_t Delay() const;
    int SampleRate() const { return m_SampleRate; }
    int Channels() const { return m_Channels; }
    // The 2-byte AudioSpecificConfig of the stream.
    std::vector<uint8_t> AudioSpecificConfig() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
    int m_SampleRate;
    int m_Channels;
    double m_ToneHz;
    uint64_t m_Samples = 0;
    std::function<bool(uint64_t)> m_Silent;
};

// Test picture: luma and chroma of an I420 picture for a counter, with a 32-bit binary counter in
// blocks along the top rows that survives lossy coding.
void DrawTestPicture(uint32_t counter, int width, int height, uint8_t* y, int yStride, uint8_t* u,
                     int uStride, uint8_t* v, int vStride);
// Reads the counter back from a decoded luma plane; -1 when the blocks are unreadable.
int64_t ReadFrameCounter(const uint8_t* y, int yStride, int width, int height);

// SEI NAL units (with a 4-byte start code) carrying the records, in user-data-unregistered form.
std::vector<uint8_t> MakeLensSei(EVideoCodec codec, const SLensRecord& lens);
std::vector<uint8_t> MakeCropSei(EVideoCodec codec, const SCropRecord& crop);

} // namespace media
} // namespace camera_sim

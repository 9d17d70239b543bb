// Decoding speed of the video decoders (decoder layer, libavcodec underneath) side by side with
// the ffmpeg command line decoding the same clip to the same picture format, and the decode
// latency of one frame. Run by hand:
//   decoder_bench [frames=300] [width=1920] [height=1080]
// The clips are encoded first (not timed) by the simulated camera's encoder.
#include "media/decoders/VideoDecoder.h"

#include "camera_sim/media/MediaEncoder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace camera_sim::media;
using Clock = std::chrono::steady_clock;

namespace {

class CCounter : public IVideoDecoderObserver
{
public:
    void videoDecoderOnStarted(int32_t, int32_t, int32_t, int32_t) override {}
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>&,
                                         const std::pair<int64_t, int64_t>&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Decoded;
        m_Last = Clock::now();
        m_Changed.notify_all();
    }
    void videoDecoderDidDropFrame(int64_t) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Dropped;
        m_Changed.notify_all();
    }
    void videoDecoderFailed() override {}

    // Waits until at most `outstanding` of `pushed` frames are still without an answer.
    bool WaitUntil(size_t pushed, size_t outstanding)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_Decoded + m_Dropped + outstanding >= pushed; });
    }
    size_t Decoded()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Decoded;
    }
    size_t Dropped()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Dropped;
    }
    Clock::time_point Last()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Last;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    size_t m_Decoded = 0, m_Dropped = 0;
    Clock::time_point m_Last;
};

std::unique_ptr<IVideoDecoder> MakeDecoder(EVideoCodec codec, IVideoDecoderObserver* observer)
{
    if (codec == EVideoCodec::H264)
        return std::make_unique<CVideoDecoderH264IOS>(observer, 30000, 1001);
    return std::make_unique<CVideoDecoderH265IOS>(observer, 30000, 1001);
}

std::shared_ptr<CEncodedFrame> ToFrame(const SAccessUnit& au)
{
    return std::make_shared<CEncodedFrame>(au.timestamp, std::make_shared<ByteVector>(au.data), au.keyFrame);
}

// Frames per second through the decoder layer, keeping a few frames queued.
double LayerFps(EVideoCodec codec, const std::vector<SAccessUnit>& clip, size_t* decoded)
{
    CCounter counter;
    auto decoder = MakeDecoder(codec, &counter);
    std::vector<std::shared_ptr<CEncodedFrame>> frames;
    for (const auto& au : clip)
        frames.push_back(ToFrame(au)); // copies made before the clock starts
    const auto start = Clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        counter.WaitUntil(i, 4);
        decoder->PushFrame(frames[i]);
    }
    counter.WaitUntil(frames.size(), 0);
    const double seconds = std::chrono::duration<double>(counter.Last() - start).count();
    *decoded = counter.Decoded();
    return counter.Decoded() / seconds;
}

// Decode latency of single frames: push, wait for the picture.
std::vector<double> LayerLatencyMs(EVideoCodec codec, const std::vector<SAccessUnit>& clip)
{
    CCounter counter;
    auto decoder = MakeDecoder(codec, &counter);
    std::vector<double> latencies;
    for (size_t i = 0; i < clip.size(); ++i) {
        auto frame = ToFrame(clip[i]);
        const auto start = Clock::now();
        decoder->PushFrame(frame);
        counter.WaitUntil(i + 1, 0);
        latencies.push_back(std::chrono::duration<double, std::milli>(counter.Last() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

// The ffmpeg command line on the same bitstream, same picture format; frames per second of the
// whole run (process start included, as a user of the command line sees it).
double CommandLineFps(EVideoCodec codec, const std::string& path, size_t frames, const char* options)
{
    const std::string command = std::string("ffmpeg -hide_banner -loglevel error -nostdin ") + options +
                                " -f " + (codec == EVideoCodec::H264 ? "h264" : "hevc") + " -i " + path +
                                " -pix_fmt nv12 -f null - 2>/dev/null";
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg failed (%d)\n", rc);
        return 0;
    }
    return frames / seconds;
}

double Percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int width = argc > 2 ? std::atoi(argv[2]) : 1920;
    const int height = argc > 3 ? std::atoi(argv[3]) : 1080;
    // ffmpeg's default threads decode several frames at once (a picture comes out frames later);
    // the decoder layer threads slices, as a live picture needs. "ffmpeg/s" runs the command line
    // with slice threads too, so its ratio shows the layer's own cost.
    std::printf("%-6s %8s %8s %8s %7s %7s %8s %8s %8s  (%dx%d, %d frames, %ld cores)\n", "codec", "layer",
                "ffmpeg", "ffmpeg/s", "ratio", "ratio/s", "lat p50", "lat p95", "lat max", width, height,
                frames, sysconf(_SC_NPROCESSORS_ONLN));
    for (EVideoCodec codec : {EVideoCodec::H264, EVideoCodec::H265}) {
        SVideoEncoderConfig config;
        config.codec = codec;
        config.width = width;
        config.height = height;
        config.keyInterval = 60;
        config.bitRate = 8000000;
        config.threads = 4;
        CVideoEncoder encoder(config);
        std::vector<SAccessUnit> clip;
        char path[] = "/tmp/decoder_bench_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return 1;
        close(fd);
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < frames; ++i) {
            clip.push_back(encoder.EncodeNext());
            out.write(reinterpret_cast<const char*>(clip.back().data.data()),
                      static_cast<std::streamsize>(clip.back().data.size()));
        }
        out.close();

        // Alternate the two, twice, and keep each one's best run.
        double layer = 0, reference = 0, sliced = 0;
        size_t decoded = 0;
        for (int round = 0; round < 2; ++round) {
            layer = std::max(layer, LayerFps(codec, clip, &decoded));
            reference = std::max(reference, CommandLineFps(codec, path, clip.size(), ""));
            sliced = std::max(sliced, CommandLineFps(codec, path, clip.size(), "-thread_type slice"));
        }
        const std::vector<double> latency = LayerLatencyMs(
            codec, std::vector<SAccessUnit>(clip.begin(), clip.begin() + std::min(frames, 120)));
        std::printf("%-6s %8.1f %8.1f %8.1f %7.2f %7.2f %8.2f %8.2f %8.2f  fps, ratios, ms%s\n",
                    codec == EVideoCodec::H264 ? "H.264" : "H.265", layer, reference, sliced,
                    reference > 0 ? layer / reference : 0.0, sliced > 0 ? layer / sliced : 0.0,
                    Percentile(latency, 0.5), Percentile(latency, 0.95),
                    latency.empty() ? 0.0 : latency.back(),
                    decoded == clip.size() ? "" : "  (frames missing!)");
        std::remove(path);
    }
    return 0;
}

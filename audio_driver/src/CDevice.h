/*
 * Declares the two device classes and their stream on top of the CObject property tree. CDevice
 * holds what both kinds need: the registered clients, the set of running ones, the stream and the
 * ring buffer. The derived classes supply the two pure virtual IO calls and differ in
 * construction: the output device is handed a ring, the input device an anchor host time instead.
 * A device must exist before its stream, because the stream's constructor takes the device as a
 * parameter; the derived constructor then passes the stream to SetStream.
 */
#pragma once

// The devices of a pair: the visible microphone (CInputDevice) that recording applications
// open, and the hidden output device (COutputDevice) that the application plays the camera's
// sound into. They share one ring buffer, which is also their clock. Each owns one stream.

#include "CObjectInterface.h"
#include "CRingBuffer.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

class CStream;

class CDevice : public CObject
{
public:
    enum : UInt32
    {
        kKindMicrophone = 1,
        kKindOutput = 2,
    };
    // Initialises m_SampleRate in both kinds of device. They have to agree, since positions in the
    // shared ring are counted in frames: 480 frames are 10 ms for the writer and for the reader.
    static constexpr UInt32 kSampleRate = 48000;

    // The read statistics of one client of the microphone.
    class CClientState
    {
    public:
        // Running figures without stored samples. Add(480) then Add(512) leaves minimum 480,
        // maximum 512, count 2 and sum 992, so Average() gives 496.
        template <class T, class Sum, class Count = UInt32> struct Group
        {
            // The extremes start reversed so that the first value replaces both. While count is 0
            // they hold these limits, not measurements, so test count before using them.
            T minimum = std::numeric_limits<T>::max();
            // lowest() rather than min(), which for a floating-point T would be the smallest
            // positive value.
            T maximum = std::numeric_limits<T>::lowest();
            Count count = 0;
            Sum sum = 0;

            void Add(T value)
            {
                minimum = std::min(minimum, value);
                maximum = std::max(maximum, value);
                ++count;
                sum += value;
            }
            // An empty group yields 0 instead of dividing by zero. The cast comes before the
            // division, so a sum of 3 over 2 values gives 1.5, not 1.
            long double Average() const { return count ? static_cast<long double>(sum) / count : 0.0L; }
        };

        SInt64 previousEnd = 0;
        SInt64 overlaps = 0;
        SInt64 gaps = 0;
        SInt64 total = 0;
        SInt64 missing = 0;
        SInt64 lost = 0;
        // Summed in 128 bits because a few large SInt64 values, such as host times, could overflow
        // a 64-bit sum.
        Group<SInt64, __int128> gap;
        Group<SInt64, __int128> reserve;
        Group<SInt64, __int128> hostTime;
        Group<SInt64, __int128> duration;
        // 64 bits are enough here: a UInt32 count of SInt32 values stays within 2^32 times 2^31,
        // which is 2^63.
        Group<SInt32, SInt64> packet;

        // Back to a new state, keeping where the last read ended.
        void Reset();
    };

    CDevice(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
            const std::string& identifier, const std::string& name, CFURLRef icon, UInt32 kind,
            std::shared_ptr<CRingBuffer> ring, CObject* owner);
    ~CDevice() override;

    virtual OSStatus WillDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                       Boolean* outWillDoInPlace) = 0;
    virtual OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                                   UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                                   void* mainBuffer, void* secondaryBuffer) = 0;

    const std::string& Identifier() const { return m_Identifier; }
    // Returns another shared reference, so the ring lives on until the last holder lets go,
    // whichever device is destroyed first.
    std::shared_ptr<CRingBuffer> RingBuffer() const { return m_RingBuffer; }

    OSStatus AddClient(UInt32 clientID);
    void RemoveClient(UInt32 clientID);
    // Each client's IO is counted: the device runs while any client that started it has not
    // stopped it.
    OSStatus StartIO(UInt32 clientID);
    void StopIO(UInt32 clientID);
    OSStatus GetZeroTimeStamp(UInt32 clientID, Float64* sampleTime, UInt64* hostTime, UInt64* seed);
    OSStatus BeginIOOperation(UInt32 clientID, UInt32 operationID, UInt32 frameCount,
                              const AudioServerPlugInIOCycleInfo* cycleInfo);
    OSStatus EndIOOperation(UInt32 clientID, UInt32 operationID, UInt32 frameCount,
                            const AudioServerPlugInIOCycleInfo* cycleInfo);

    // The microphone's read, with its statistics.
    OSStatus ReadInput(AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frameCount,
                       const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                       void* secondaryBuffer);
    OSStatus WriteMix(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                      void* secondaryBuffer);

    static AudioStreamBasicDescription BasicDescription();
    static AudioStreamRangedDescription RangedDescription();

protected:
    // Called by the derived constructors once the stream exists.
    void SetStream(std::shared_ptr<CStream> stream);
    std::vector<CObject*> ListChilds() const;
    std::vector<CObject*> ListStreams() const;
    std::vector<CObject*> ListRelatedDevices();
    // Empty: the devices offer no volume or mute controls.
    std::vector<CObject*> ListControls() const { return {}; }
    std::vector<AudioValueRange> SampleRates() const;
    // Channel numbers count from 1 in Core Audio, so these are the first and second channel, not
    // indexes.
    std::vector<UInt32> ChannelStereoMapping() const { return {1, 2}; }
    SChannelLayout ChannelLayout() const;

private:
    void LogStatistics(UInt32 clientID, SInt64 position, UInt32 frameCount,
                       const AudioServerPlugInIOCycleInfo& cycleInfo, const CClientState& state) const;

    const UInt32 m_Kind;
    // Empty until SetStream is called. The object tree keeps only plain pointers to children, so
    // this reference is what keeps the stream alive.
    std::shared_ptr<CStream> m_Stream;
    const std::string m_Identifier;
    bool m_Running = false;
    const UInt32 m_SampleRate = kSampleRate;
    const std::shared_ptr<CRingBuffer> m_RingBuffer;
    utils::CShareableLock m_Lock;
    std::map<UInt32, CClientState> m_Clients;
    // A set holds an id once, so a client appears here at most one time however often it is
    // inserted.
    std::set<UInt32> m_RunningClients;
};

class CInputDevice final : public CDevice
{
public:
    CInputDevice(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
                 const std::string& identifier, const std::string& name, UInt64 anchorHostTime, CFURLRef icon,
                 CObject* owner);
    OSStatus WillDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                               Boolean* outWillDoInPlace) override;
    OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frameCount,
                           const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                           void* secondaryBuffer) override;
};

class COutputDevice final : public CDevice
{
public:
    COutputDevice(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
                  const std::string& identifier, const std::string& name, CFURLRef icon,
                  std::shared_ptr<CRingBuffer> ring, CObject* owner);
    OSStatus WillDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                               Boolean* outWillDoInPlace) override;
    OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frameCount,
                           const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                           void* secondaryBuffer) override;
};

// Adds no methods of its own: after construction a stream is just its property store and its place
// in the tree under the device.
class CStream final : public CObject
{
public:
    CStream(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
            bool isInput, CObject* device);
};

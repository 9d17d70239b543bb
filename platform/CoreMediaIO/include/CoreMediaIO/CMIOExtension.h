// The camera extension interface: what a camera extension program publishes (a provider, its
// devices and their streams) and the source interfaces through which the camera service asks it
// for properties, admits and starts streams and moves sample buffers.
//
// The program makes one provider with its source, hands it to CMIOExtensionProvider::
// startServiceWithProvider and runs its main run loop. The service runs the program with one end
// of a connected socket (PYXA_CAMERA_SERVICE_FD); when the service goes away the main run loop
// stops, so the program ends.
//
// Threads. The service's calls reach the sources on the provider's client queue (a serial queue
// of the layer when none is given), one at a time. The objects below may be used from any thread.
//
// Ownership. Objects are shared; a platform object holds its source weakly, as the platform
// does, so the program keeps its sources alive. Errors of source operations are C++ exceptions:
// their what() is the description the service passes on to the client that caused the call.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

using CMIOExtensionProperty = std::string;

// Standard property names. A custom property is named "4cc_" + code + "_" + scope + "_" +
// element, as "4cc_cmdc_glob_0000"; clients reach it with that selector, scope and element.
inline constexpr char CMIOExtensionPropertyProviderName[] = "CMIOExtensionPropertyProviderName";
inline constexpr char CMIOExtensionPropertyProviderManufacturer[] =
    "CMIOExtensionPropertyProviderManufacturer";
inline constexpr char CMIOExtensionPropertyDeviceModel[] = "CMIOExtensionPropertyDeviceModel";
inline constexpr char CMIOExtensionPropertyDeviceTransportType[] = "CMIOExtensionPropertyDeviceTransportType";
inline constexpr char CMIOExtensionPropertyStreamActiveFormatIndex[] =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
inline constexpr char CMIOExtensionPropertyStreamFrameDuration[] = "CMIOExtensionPropertyStreamFrameDuration";
inline constexpr char CMIOExtensionPropertyStreamMaxFrameDuration[] =
    "CMIOExtensionPropertyStreamMaxFrameDuration";
inline constexpr char CMIOExtensionPropertyStreamSinkBufferQueueSize[] =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline constexpr char CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup[] =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline constexpr char CMIOExtensionPropertyStreamSinkBufferUnderrunCount[] =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline constexpr char CMIOExtensionPropertyStreamSinkEndOfData[] = "CMIOExtensionPropertyStreamSinkEndOfData";

// The value of a property (a Foundation value: data, string, number, or a time as
// CMTimeCopyAsDictionary gives it) with its attributes.
class CMIOExtensionPropertyAttributes
{
public:
    bool readOnly = false;
};

class CMIOExtensionPropertyState
{
public:
    static CMIOExtensionPropertyState stateWithValue(NSRef<const NSObject> value);
    static CMIOExtensionPropertyState stateWithValue(NSRef<const NSObject> value,
                                                     CMIOExtensionPropertyAttributes attributes);

    const NSRef<const NSObject>& value() const { return m_Value; }
    const std::optional<CMIOExtensionPropertyAttributes>& attributes() const { return m_Attributes; }

private:
    NSRef<const NSObject> m_Value;
    std::optional<CMIOExtensionPropertyAttributes> m_Attributes;
};

using CMIOExtensionPropertyStates = std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>;

// A process that uses the provider, as the camera service identifies it: its process id and
// executable come from the kernel, never from what it sends.
class CMIOExtensionClient
{
public:
    CMIOExtensionClient(std::string clientID, pid_t pid, std::string signingID, bool isApplication)
        : m_ClientID(std::move(clientID)), m_Pid(pid), m_SigningID(std::move(signingID)),
          m_IsApplication(isApplication)
    {
    }
    const std::string& clientID() const { return m_ClientID; }
    pid_t pid() const { return m_Pid; }
    // The client's executable.
    const std::string& signingID() const { return m_SigningID; }
    // Stand-in extension: whether the service recognises the client as the application it is
    // configured to trust (the program that runs the extension's virtual devices).
    bool isApplication() const { return m_IsApplication; }

private:
    std::string m_ClientID;
    pid_t m_Pid;
    std::string m_SigningID;
    bool m_IsApplication;
};
using CMIOExtensionClientRef = std::shared_ptr<const CMIOExtensionClient>;

// Property sets: a map from name to state, with typed accessors for the standard names.
class CMIOExtensionProperties
{
public:
    CMIOExtensionPropertyStates propertiesDictionary;
    // Stand-in extension: in a set call, the client that wrote the properties.
    CMIOExtensionClientRef writer;

    void setPropertyState(const CMIOExtensionProperty& property,
                          std::optional<CMIOExtensionPropertyState> state);
    const CMIOExtensionPropertyState* stateFor(const CMIOExtensionProperty& property) const;

protected:
    std::optional<std::string> stringFor(const char* property) const;
    std::optional<long long> numberFor(const char* property) const;
    std::optional<CMTime> timeFor(const char* property) const;
    void setString(const char* property, const std::optional<std::string>& value);
    void setNumber(const char* property, const std::optional<long long>& value);
    void setTime(const char* property, const std::optional<CMTime>& value);
};

class CMIOExtensionProviderProperties : public CMIOExtensionProperties
{
public:
    std::optional<std::string> name() const { return stringFor(CMIOExtensionPropertyProviderName); }
    void setName(const std::optional<std::string>& v) { setString(CMIOExtensionPropertyProviderName, v); }
    std::optional<std::string> manufacturer() const
    {
        return stringFor(CMIOExtensionPropertyProviderManufacturer);
    }
    void setManufacturer(const std::optional<std::string>& v)
    {
        setString(CMIOExtensionPropertyProviderManufacturer, v);
    }
};

class CMIOExtensionDeviceProperties : public CMIOExtensionProperties
{
public:
    std::optional<std::string> model() const { return stringFor(CMIOExtensionPropertyDeviceModel); }
    void setModel(const std::optional<std::string>& v) { setString(CMIOExtensionPropertyDeviceModel, v); }
    std::optional<long long> transportType() const
    {
        return numberFor(CMIOExtensionPropertyDeviceTransportType);
    }
    void setTransportType(const std::optional<long long>& v)
    {
        setNumber(CMIOExtensionPropertyDeviceTransportType, v);
    }
};

class CMIOExtensionStreamProperties : public CMIOExtensionProperties
{
public:
    std::optional<long long> activeFormatIndex() const
    {
        return numberFor(CMIOExtensionPropertyStreamActiveFormatIndex);
    }
    void setActiveFormatIndex(const std::optional<long long>& v)
    {
        setNumber(CMIOExtensionPropertyStreamActiveFormatIndex, v);
    }
    std::optional<CMTime> frameDuration() const { return timeFor(CMIOExtensionPropertyStreamFrameDuration); }
    void setFrameDuration(const std::optional<CMTime>& v)
    {
        setTime(CMIOExtensionPropertyStreamFrameDuration, v);
    }
    std::optional<CMTime> maxFrameDuration() const
    {
        return timeFor(CMIOExtensionPropertyStreamMaxFrameDuration);
    }
    void setMaxFrameDuration(const std::optional<CMTime>& v)
    {
        setTime(CMIOExtensionPropertyStreamMaxFrameDuration, v);
    }
    std::optional<long long> sinkBufferQueueSize() const
    {
        return numberFor(CMIOExtensionPropertyStreamSinkBufferQueueSize);
    }
    void setSinkBufferQueueSize(const std::optional<long long>& v)
    {
        setNumber(CMIOExtensionPropertyStreamSinkBufferQueueSize, v);
    }
    std::optional<long long> sinkBuffersRequiredForStartup() const
    {
        return numberFor(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
    }
    void setSinkBuffersRequiredForStartup(const std::optional<long long>& v)
    {
        setNumber(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, v);
    }
};

// One format a stream offers: a video description with its frame durations.
class CMIOExtensionStreamFormat
{
public:
    static std::shared_ptr<CMIOExtensionStreamFormat>
    streamFormatWithFormatDescription(CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration,
                                      CMTime minFrameDuration, std::vector<CMTime> validFrameDurations = {});
    ~CMIOExtensionStreamFormat();
    CMIOExtensionStreamFormat(const CMIOExtensionStreamFormat&) = delete;
    CMIOExtensionStreamFormat& operator=(const CMIOExtensionStreamFormat&) = delete;

    CMFormatDescriptionRef formatDescription() const { return m_Description; }
    CMTime maxFrameDuration() const { return m_Max; }
    CMTime minFrameDuration() const { return m_Min; }
    const std::vector<CMTime>& validFrameDurations() const { return m_Valid; }
    // Equal descriptions and durations.
    bool isEqual(const CMIOExtensionStreamFormat& other) const;

private:
    CMIOExtensionStreamFormat(CMFormatDescriptionRef d, CMTime max, CMTime min, std::vector<CMTime> valid);
    CMFormatDescriptionRef m_Description; // retained
    CMTime m_Max, m_Min;
    std::vector<CMTime> m_Valid;
};

enum CMIOExtensionStreamDirection : long
{
    CMIOExtensionStreamDirectionSource = 0,
    CMIOExtensionStreamDirectionSink = 1,
};

enum CMIOExtensionStreamClockType : long
{
    CMIOExtensionStreamClockTypeHostTime = 0,
    CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID = 1,
    CMIOExtensionStreamClockTypeCustom = 2,
};

enum CMIOExtensionStreamDiscontinuityFlags : uint32_t
{
    CMIOExtensionStreamDiscontinuityFlagNone = 0,
    CMIOExtensionStreamDiscontinuityFlagUnknown = 1u << 0,
    CMIOExtensionStreamDiscontinuityFlagTime = 1u << 1,
    CMIOExtensionStreamDiscontinuityFlagSampleDropped = 1u << 6,
};

// ---- source interfaces ----

class CMIOExtensionProviderSource
{
public:
    virtual ~CMIOExtensionProviderSource() = default;
    // A client process begins to use the provider; an exception refuses it.
    virtual void connect(const CMIOExtensionClientRef& client) = 0;
    virtual void disconnect(const CMIOExtensionClientRef& client) = 0;
    virtual std::set<CMIOExtensionProperty> availableProperties() = 0;
    virtual CMIOExtensionProviderProperties
    providerProperties(const std::set<CMIOExtensionProperty>& properties) = 0;
    virtual void setProviderProperties(const CMIOExtensionProviderProperties& providerProperties) = 0;
};

class CMIOExtensionDeviceSource
{
public:
    virtual ~CMIOExtensionDeviceSource() = default;
    virtual std::set<CMIOExtensionProperty> availableProperties() = 0;
    virtual CMIOExtensionDeviceProperties
    deviceProperties(const std::set<CMIOExtensionProperty>& properties) = 0;
    virtual void setDeviceProperties(const CMIOExtensionDeviceProperties& deviceProperties) = 0;
};

class CMIOExtensionStreamSource
{
public:
    virtual ~CMIOExtensionStreamSource() = default;
    virtual std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() = 0;
    virtual std::set<CMIOExtensionProperty> availableProperties() = 0;
    virtual CMIOExtensionStreamProperties
    streamProperties(const std::set<CMIOExtensionProperty>& properties) = 0;
    virtual void setStreamProperties(const CMIOExtensionStreamProperties& streamProperties) = 0;
    virtual bool authorizedToStartStream(const CMIOExtensionClientRef& client) = 0;
    virtual void startStream() = 0;
    virtual void stopStream() = 0;
};

// ---- platform objects ----

namespace pyxa_cmio {
class HostLink;
}
class CMIOExtensionDevice;
class CMIOExtensionStream;

class CMIOExtensionProvider : public std::enable_shared_from_this<CMIOExtensionProvider>
{
public:
    // clientQueue null: a serial queue of the layer.
    static std::shared_ptr<CMIOExtensionProvider>
    providerWithSource(std::shared_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t clientQueue);
    // Connects the provider to the camera service and publishes its devices.
    static void startServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider);
    static void stopServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider);
    ~CMIOExtensionProvider();

    std::shared_ptr<CMIOExtensionProviderSource> source() const { return m_Source.lock(); }
    dispatch_queue_t clientQueue() const { return m_ClientQueue; }
    // Every device added and not removed, in the order added.
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices() const;
    // Publishes the device. False (with an error owned by the caller) when it already belongs to
    // a provider or the service refused it.
    bool addDevice(const std::shared_ptr<CMIOExtensionDevice>& device, CFErrorRef* error = nullptr);
    bool removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device, CFErrorRef* error = nullptr);
    void notifyPropertiesChanged(const CMIOExtensionPropertyStates& propertyStates);

    // Layer-internal.
    std::shared_ptr<pyxa_cmio::HostLink> link() const;
    uint64_t handle() const { return m_Handle; }

private:
    CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t queue);
    friend class pyxa_cmio::HostLink;
    std::weak_ptr<CMIOExtensionProviderSource> m_Source;
    dispatch_queue_t m_ClientQueue;
    const uint64_t m_Handle;
    mutable std::mutex m_Mutex;
    std::vector<std::shared_ptr<CMIOExtensionDevice>> m_Devices;
    std::shared_ptr<pyxa_cmio::HostLink> m_Link;
};

class CMIOExtensionDevice : public std::enable_shared_from_this<CMIOExtensionDevice>
{
public:
    // legacyDeviceID: the unique identifier clients see; the deviceID (a UUID text) when empty.
    static std::shared_ptr<CMIOExtensionDevice>
    deviceWithLocalizedName(std::string localizedName, std::string deviceID, std::string legacyDeviceID,
                            std::shared_ptr<CMIOExtensionDeviceSource> source);

    const std::string& localizedName() const { return m_Name; }
    const std::string& deviceID() const { return m_DeviceID; }
    const std::string& legacyDeviceID() const { return m_LegacyID; }
    std::shared_ptr<CMIOExtensionDeviceSource> source() const { return m_Source.lock(); }
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams() const;
    bool addStream(const std::shared_ptr<CMIOExtensionStream>& stream, CFErrorRef* error = nullptr);
    bool removeStream(const std::shared_ptr<CMIOExtensionStream>& stream, CFErrorRef* error = nullptr);
    void notifyPropertiesChanged(const CMIOExtensionPropertyStates& propertyStates);

    // Layer-internal.
    std::shared_ptr<CMIOExtensionProvider> provider() const;
    uint64_t handle() const { return m_Handle; }

private:
    CMIOExtensionDevice(std::string name, std::string deviceID, std::string legacyID,
                        std::weak_ptr<CMIOExtensionDeviceSource> source);
    friend class CMIOExtensionProvider;
    const std::string m_Name, m_DeviceID, m_LegacyID;
    std::weak_ptr<CMIOExtensionDeviceSource> m_Source;
    const uint64_t m_Handle;
    mutable std::mutex m_Mutex;
    std::weak_ptr<CMIOExtensionProvider> m_Provider;
    std::vector<std::shared_ptr<CMIOExtensionStream>> m_Streams;
};

class CMIOExtensionStream : public std::enable_shared_from_this<CMIOExtensionStream>
{
public:
    using ConsumeCompletion = std::function<void(CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber,
                                                 CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                                 bool hasMoreSampleBuffers, CFErrorRef error)>;

    static std::shared_ptr<CMIOExtensionStream>
    streamWithLocalizedName(std::string localizedName, std::string streamID,
                            CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
                            std::shared_ptr<CMIOExtensionStreamSource> source);

    const std::string& localizedName() const { return m_Name; }
    const std::string& streamID() const { return m_StreamID; }
    CMIOExtensionStreamDirection direction() const { return m_Direction; }
    CMIOExtensionStreamClockType clockType() const { return m_ClockType; }
    std::shared_ptr<CMIOExtensionStreamSource> source() const { return m_Source.lock(); }
    // The clients that started the stream and have not stopped it.
    std::vector<CMIOExtensionClientRef> streamingClients() const;

    // A source stream's sample buffer for every client that started it; hostTimeInNanoseconds is
    // the buffer's time on the host clock.
    void sendSampleBuffer(CMSampleBufferRef sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                          uint64_t hostTimeInNanoseconds);
    // A sink stream's next sample buffer from `client`. The completion runs once, before this
    // returns, on the calling thread: with the buffer, or without one (and no error) when the
    // client has sent nothing more, or with an error.
    void consumeSampleBufferFromClient(const CMIOExtensionClientRef& client,
                                       const ConsumeCompletion& completion);
    void notifyPropertiesChanged(const CMIOExtensionPropertyStates& propertyStates);

    // Layer-internal.
    std::shared_ptr<CMIOExtensionDevice> device() const;
    uint64_t handle() const { return m_Handle; }
    void addStreamingClient(const CMIOExtensionClientRef& client);
    void removeStreamingClient(const std::string& clientID);

private:
    CMIOExtensionStream(std::string name, std::string streamID, CMIOExtensionStreamDirection direction,
                        CMIOExtensionStreamClockType clockType,
                        std::weak_ptr<CMIOExtensionStreamSource> source);
    friend class CMIOExtensionDevice;
    const std::string m_Name, m_StreamID;
    const CMIOExtensionStreamDirection m_Direction;
    const CMIOExtensionStreamClockType m_ClockType;
    std::weak_ptr<CMIOExtensionStreamSource> m_Source;
    const uint64_t m_Handle;
    mutable std::mutex m_Mutex;
    std::weak_ptr<CMIOExtensionDevice> m_Device;
    std::vector<CMIOExtensionClientRef> m_StreamingClients;
};

namespace pyxa_cmio {

// Stand-in extension, for tests that run a provider in their own process: the next
// startServiceWithProvider serves the provider on `socketFd` (one end of a connected
// SOCK_SEQPACKET pair, taken over) instead of PYXA_CAMERA_SERVICE_FD, and does not stop the main
// run loop when the other end closes.
void ServeNextProviderOn(int socketFd);

} // namespace pyxa_cmio

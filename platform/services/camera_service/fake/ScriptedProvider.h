// A provider whose objects a test describes: devices with a source and an optional sink
// stream, custom properties of any kind, and stream starts that can be made to fail.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cmio_test {

// Custom properties with their values; a name in `readOnly` cannot be written.
struct PropertyBag
{
    // Guards the three containers below. The methods lock it themselves, so a caller must not hold
    // it when calling them; a test that touches the containers while the provider is being served
    // has to lock it.
    std::mutex mutex;
    // The keys double as the list of offered properties: adding an entry makes Names report it.
    std::map<std::string, NSRef<const NSObject>> values;
    std::set<std::string> readOnly;
    // Gains one entry for each Take, even when none of the written values was accepted.
    std::vector<CMIOExtensionClientRef> writers;

    std::set<CMIOExtensionProperty> Names()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::set<CMIOExtensionProperty> names;
        for (const auto& [k, v] : values)
            names.insert(k);
        return names;
    }
    void Fill(const std::set<CMIOExtensionProperty>& asked, CMIOExtensionProperties& out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Names that the bag does not have are passed over, so the answer holds just the known
        // ones and no empty states.
        for (const std::string& n : asked)
            if (auto it = values.find(n); it != values.end()) {
                CMIOExtensionPropertyAttributes a;
                a.readOnly = readOnly.count(n) > 0;
                out.setPropertyState(n, CMIOExtensionPropertyState::stateWithValue(it->second, a));
            }
    }
    void Take(const CMIOExtensionProperties& in)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [n, state] : in.propertiesDictionary)
            if (values.count(n) && !readOnly.count(n))
                values[n] = state.value();
        writers.push_back(in.writer);
    }
};

class ScriptedStream : public CMIOExtensionStreamSource
{
public:
    std::shared_ptr<CMIOExtensionStream> stream;
    // The formats in the order in which activeIndex counts them, so index 1 of a stream from
    // MakeDevice is 640 x 360.
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> list;
    // Atomic because a test polls them while the service's calls arrive on other threads.
    std::atomic<int> starts{0}, stops{0};
    std::atomic<long> activeIndex{0};

    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return list; }
    std::set<CMIOExtensionProperty> availableProperties() override
    {
        return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
    }
    // The asked set is ignored: both properties are returned whatever was wanted.
    CMIOExtensionStreamProperties streamProperties(const std::set<CMIOExtensionProperty>&) override
    {
        CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(activeIndex.load());
        // 1001/30000 of a second for each frame, about 29.97 frames a second, the same duration
        // MakeDevice gives its formats.
        p.setFrameDuration(CMTimeMake(1001, 30000));
        return p;
    }
    void setStreamProperties(const CMIOExtensionStreamProperties& p) override
    {
        // A write that carries no format index leaves the active format as it was. A new frame
        // duration is not stored, so reads keep giving the fixed one.
        if (auto i = p.activeFormatIndex())
            activeIndex = static_cast<long>(*i);
    }
    bool authorizedToStartStream(const CMIOExtensionClientRef&) override { return true; }
    // What a start does first; it may throw to refuse the start.
    void SetOnStart(std::function<void()> f)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_OnStart = std::move(f);
    }
    void startStream() override
    {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The function is copied under the lock and run after it is released. It may thus
            // block for long, or call SetOnStart, without deadlock.
            f = m_OnStart;
        }
        if (f)
            f();
        // Reached only when the function did not throw, so `starts` counts the starts that were
        // accepted, not those attempted.
        ++starts;
    }
    void stopStream() override { ++stops; }

private:
    std::mutex m_Mutex;
    std::function<void()> m_OnStart;
};

class ScriptedDevice : public CMIOExtensionDeviceSource
{
public:
    std::shared_ptr<CMIOExtensionDevice> device;
    std::vector<std::shared_ptr<ScriptedStream>> streams;
    // Answers the device's property reads and writes below. Put a value in before the device is
    // served if clients should find it from the start.
    PropertyBag properties;

    std::set<CMIOExtensionProperty> availableProperties() override { return properties.Names(); }
    CMIOExtensionDeviceProperties deviceProperties(const std::set<CMIOExtensionProperty>& asked) override
    {
        CMIOExtensionDeviceProperties p;
        properties.Fill(asked, p);
        return p;
    }
    void setDeviceProperties(const CMIOExtensionDeviceProperties& p) override { properties.Take(p); }
};

class ScriptedProvider : public CMIOExtensionProviderSource
{
public:
    // The provider wants its source when it is made, so the source is created first and then given
    // the provider. An object made without Create has a null `provider`.
    static std::shared_ptr<ScriptedProvider> Create()
    {
        auto p = std::make_shared<ScriptedProvider>();
        p->provider = CMIOExtensionProvider::providerWithSource(p, nullptr);
        return p;
    }

    // A device with a source stream of 1280 x 720 and 640 x 360 '420f' and, when asked, a sink.
    std::shared_ptr<ScriptedDevice> MakeDevice(const std::string& name, const std::string& uid, bool withSink)
    {
        auto d = std::make_shared<ScriptedDevice>();
        // The uid completes the device's identifier, so "cam-1" gives
        // "00000000-0000-4000-8000-cam-1". Two devices of one test need different uids, or their
        // identifiers collide.
        d->device =
            CMIOExtensionDevice::deviceWithLocalizedName(name, "00000000-0000-4000-8000-" + uid, uid, d);
        // The source is made first and the sink second. Tests count on that order: streams[0] is
        // the source and streams[1], if asked for, the sink.
        for (int i = 0; i < (withSink ? 2 : 1); ++i) {
            auto s = std::make_shared<ScriptedStream>();
            for (auto [w, h] : {std::pair<int, int>{1280, 720}, {640, 360}}) {
                CMVideoFormatDescriptionRef desc = nullptr;
                CMVideoFormatDescriptionCreate(nullptr, 0x34323066, w, h, nullptr, &desc);
                // Both duration limits are the same, which fixes the format's rate at 29.97 frames
                // a second.
                s->list.push_back(CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
                    desc, CMTimeMake(1001, 30000), CMTimeMake(1001, 30000)));
                CFRelease(desc);
            }
            // For "Cam" and "cam-1" the streams are "Cam.Source" with identifier "cam-10" and
            // "Cam.Sink" with "cam-11".
            s->stream = CMIOExtensionStream::streamWithLocalizedName(
                name + (i ? ".Sink" : ".Source"), uid + std::to_string(i),
                i ? CMIOExtensionStreamDirectionSink : CMIOExtensionStreamDirectionSource,
                CMIOExtensionStreamClockTypeHostTime, s);
            d->device->addStream(s->stream);
            d->streams.push_back(s);
        }
        // The device is kept here but not yet published: the test calls provider->addDevice
        // itself, so it can choose when the device appears or goes.
        devices.push_back(d);
        return d;
    }

    std::shared_ptr<CMIOExtensionProvider> provider;
    std::vector<std::shared_ptr<ScriptedDevice>> devices;
    PropertyBag properties;
    std::atomic<int> connected{0}, disconnected{0};

    void connect(const CMIOExtensionClientRef&) override { ++connected; }
    void disconnect(const CMIOExtensionClientRef&) override { ++disconnected; }
    std::set<CMIOExtensionProperty> availableProperties() override
    {
        std::set<CMIOExtensionProperty> names = properties.Names();
        // The name is not in the bag, so it is announced here and answered separately in
        // providerProperties.
        names.insert(CMIOExtensionPropertyProviderName);
        return names;
    }
    CMIOExtensionProviderProperties providerProperties(const std::set<CMIOExtensionProperty>& asked) override
    {
        CMIOExtensionProviderProperties p;
        properties.Fill(asked, p);
        if (asked.count(CMIOExtensionPropertyProviderName))
            p.setName(std::string("Scripted"));
        return p;
    }
    void setProviderProperties(const CMIOExtensionProviderProperties& p) override { properties.Take(p); }
};

} // namespace cmio_test

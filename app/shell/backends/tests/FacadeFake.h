#pragma once

// A virtual-device facade for the real sessions manager in tests: it records the calls that
// announce and withdraw virtual devices and drops the pictures and sound.

#include "streaming/IVirtualDeviceFacade.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shelltest {

class CFacadeCalls
{
public:
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(call);
    }
    // "create ID NAME", "destroy ID", "destroy all", "gone" (the facade destroyed)
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

class CFacadeFake : public IVirtualDeviceFacade
{
public:
    explicit CFacadeFake(std::shared_ptr<CFacadeCalls> calls) : m_Calls(std::move(calls)) {}
    ~CFacadeFake() override { m_Calls->Add("gone"); }
    void CreateCamera(const std::string& name, const std::string& id, const std::vector<uint32_t>&,
                      int64_t) override
    {
        m_Calls->Add("create " + id + " " + name);
    }
    void DestroyCamera(const std::string& id) override { m_Calls->Add("destroy " + id); }
    void DestroyAllCameras() override { m_Calls->Add("destroy all"); }
    void PushVideoFrame(const std::string&, CVPixelBufferRef, int64_t, int64_t, uint32_t& drops,
                        bool) override
    {
        drops = 0;
    }
    void PushAudio(const std::string&, int64_t, uint64_t, uint64_t, const float*, uint64_t) override {}
    void ResetDrops() override {}

private:
    std::shared_ptr<CFacadeCalls> m_Calls;
};

} // namespace shelltest

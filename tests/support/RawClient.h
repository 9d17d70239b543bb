// A client of the services that keeps none of their rules: a bare socket of the transport,
// messages sent without waiting and nothing read unless the test asks. Tests reproduce with it
// what a hostile or broken local program does to a service.
#pragma once

#include <ipc/Message.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class RawClient
{
public:
    // Connects to the socket at `path`; Connected() tells whether it worked.
    explicit RawClient(const std::string& path);
    // Takes over one end of a connected socket.
    explicit RawClient(pyxa_ipc::Fd fd);
    RawClient(RawClient&&) = default;
    RawClient& operator=(RawClient&&) = default;

    bool Connected() const { return static_cast<bool>(m_Fd); }
    int Fd() const { return m_Fd.Get(); }

    // One message of the transport; false when the socket has no room now (or is closed).
    bool Request(uint32_t type, CFTypeRef body, const std::vector<int>& fds = {});
    bool Notify(uint32_t type, CFTypeRef body, const std::vector<int>& fds = {});
    // Up to `most` requests of `type`, as fast as the other end takes them; gives up when the
    // socket has had no room for `patience`. How many went.
    int Flood(uint32_t type, CFTypeRef body, int most,
              std::chrono::milliseconds patience = std::chrono::milliseconds(500));
    // The next message, waiting at most `timeout`; false at the connection's end or time-out.
    bool Read(pyxa_ipc::Message& out, std::chrono::milliseconds timeout);
    // Whether the other end closes the connection within `timeout`; what arrives meanwhile is read
    // and dropped.
    bool ClosedWithin(std::chrono::milliseconds timeout);
    void Close() { m_Fd = pyxa_ipc::Fd(); }

private:
    bool Send(pyxa_ipc::Kind kind, uint32_t type, CFTypeRef body, const std::vector<int>& fds);
    pyxa_ipc::Fd m_Fd;
    uint64_t m_NextId = 1;
};

} // namespace test_support

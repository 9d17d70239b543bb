/*
 * Turns a message into one flat datagram and back: a fixed header with its fields at set offsets,
 * lowest byte first, followed by an optional binary property list. Descriptors travel beside the
 * bytes, and the header carries just their count. Encode and Decode spell out the same offsets
 * separately, so a change to one needs the same change in the other. Both finish their checks
 * before they write to their output, so a failed call leaves it as it was.
 */
#include <ipc/Message.h>

#include <cstring>
#include <unistd.h>

namespace pyxa_ipc {

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then store its closed number
    // again.
    if (this != &other) {
        if (m_Fd >= 0)
            close(m_Fd);
        m_Fd = other.Release();
    }
    return *this;
}

Fd::~Fd()
{
    if (m_Fd >= 0)
        close(m_Fd);
}

int Fd::Release()
{
    const int fd = m_Fd;
    // With -1 left behind, the destructor closes nothing and the caller owns the descriptor.
    m_Fd = -1;
    return fd;
}

CFDictionaryRef Message::Dictionary() const
{
    CFTypeRef v = Value();
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

Body MakeBody(CFTypeRef value)
{
    return Body::retain(static_cast<const NSObject*>(value));
}

namespace {

// Writes the lowest byte first whatever the host's byte order: 0x0102 as uint16_t at 4 puts 02 at
// 4 and 01 at 5. The buffer must already reach at + sizeof(T).
template <class T> void Put(std::vector<uint8_t>& out, size_t at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        out[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <class T> T Get(const uint8_t* p)
{
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

bool Fail(std::string* error, const char* why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

bool Encode(const Message& m, size_t fdCount, std::vector<uint8_t>& out, std::string* error)
{
    if (fdCount > kMaxDescriptors)
        return Fail(error, "too many descriptors");
    CFDataRef body = nullptr;
    if (m.Value()) {
        body = CFPropertyListCreateData(nullptr, m.Value(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
        if (!body)
            return Fail(error, "the body has no property-list form");
    }
    const size_t length = body ? static_cast<size_t>(CFDataGetLength(body)) : 0;
    if (kHeaderSize + length > kMaxMessageSize) {
        CFRelease(body);
        return Fail(error, "the message is too large");
    }
    out.assign(kHeaderSize + length, 0);
    Put<uint32_t>(out, 0, kMagic);
    Put<uint16_t>(out, 4, kVersion);
    Put<uint8_t>(out, 6, static_cast<uint8_t>(m.kind));
    Put<uint8_t>(out, 7, static_cast<uint8_t>(fdCount));
    Put<uint32_t>(out, 8, m.type);
    Put<uint32_t>(out, 12, static_cast<uint32_t>(m.status));
    Put<uint64_t>(out, 16, m.id);
    Put<uint32_t>(out, 24, static_cast<uint32_t>(length));
    if (body) {
        std::memcpy(out.data() + kHeaderSize, CFDataGetBytePtr(body), length);
        CFRelease(body);
    }
    return true;
}

bool Decode(const uint8_t* data, size_t size, std::vector<Fd> fds, Message& out, std::string* error)
{
    // Has to come first: the reads at fixed offsets below do no bounds checks of their own.
    if (!data || size < kHeaderSize)
        return Fail(error, "shorter than a header");
    if (size > kMaxMessageSize)
        return Fail(error, "longer than a message may be");
    if (Get<uint32_t>(data) != kMagic || Get<uint16_t>(data + 4) != kVersion)
        return Fail(error, "not a message of this transport");
    const uint8_t kind = data[6];
    if (kind < 1 || kind > 3)
        return Fail(error, "unknown kind");
    if (data[7] != fds.size() || fds.size() > kMaxDescriptors)
        return Fail(error, "descriptor count differs from the descriptors received");
    const uint64_t id = Get<uint64_t>(data + 16);
    const int32_t status = static_cast<int32_t>(Get<uint32_t>(data + 12));
    const Kind k = static_cast<Kind>(kind);
    // Id 0 belongs to notifications alone: a reply with id 0 fails here, and so does a
    // notification with id 5.
    if ((k == Kind::Notification) != (id == 0))
        return Fail(error, "id does not fit the kind");
    if (k != Kind::Reply && status != kOk)
        return Fail(error, "status outside a reply");
    const uint32_t length = Get<uint32_t>(data + 24);
    // The subtraction cannot wrap, since size was checked against kHeaderSize above.
    if (length != size - kHeaderSize)
        return Fail(error, "body length differs from the datagram");
    Body body;
    if (length > 0) {
        const auto* bytes = data + kHeaderSize;
        // The parser would also accept other property-list formats, so the prefix limits bodies to
        // the one Encode writes.
        if (length < 8 || std::memcmp(bytes, "bplist00", 8) != 0)
            return Fail(error, "body is not a binary property list");
        CFDataRef d = CFDataCreate(nullptr, bytes, static_cast<CFIndex>(length));
        CFTypeRef value =
            CFPropertyListCreateWithData(nullptr, d, kCFPropertyListImmutable, nullptr, nullptr);
        CFRelease(d);
        if (!value)
            return Fail(error, "body is not a readable property list");
        // Takes over the retain that the create call returned; a retain here, as in MakeBody,
        // would leak the value.
        body = Body::adopt(static_cast<const NSObject*>(value));
    }
    out.kind = k;
    out.type = Get<uint32_t>(data + 8);
    out.status = status;
    out.id = id;
    out.body = std::move(body);
    out.fds = std::move(fds);
    return true;
}

} // namespace pyxa_ipc

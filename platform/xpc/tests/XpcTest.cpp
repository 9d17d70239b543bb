// The message layer: a named service with replies and notifications, surfaces and endpoints in
// messages, and what a peer hears when the other end goes or does not answer.
#include <IOSurface/IOSurfaceXPC.h>
#include <xpc/xpc.h>

#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Every event a connection hears, kept (retained) for the test.
struct Events
{
    // Called from the connections' handlers. The retain keeps the event after the handler returns,
    // and the destructor gives it back.
    void Add(xpc_object_t e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(xpc_retain(e));
        changed.notify_all();
    }
    // Runs the predicate under the lock, at once and after every event, for up to 30 seconds. The
    // result is the predicate's last answer, so false means the time ran out.
    template <class Pred> bool WaitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return pred(heard); });
    }
    ~Events()
    {
        for (xpc_object_t e : heard)
            xpc_release(e);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<xpc_object_t> heard;
};

class Xpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Dir = m_Temp.Path();
        // Set before a test makes its first connection; the 1 replaces a value inherited from the
        // environment.
        setenv("PYXA_RUNTIME_DIR", m_Dir.c_str(), 1);
    }
    void TearDown() override
    {
        for (;;) { // a listener may hand over a peer while the others are cancelled
            std::vector<xpc_connection_t> all;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                // Takes the whole list and lets go of the lock before cancelling, because a
                // listener's handler needs the same lock in Keep. A peer added meanwhile is found
                // in the next round, and an empty list ends the loop.
                all.swap(m_Connections);
            }
            if (all.empty())
                break;
            for (xpc_connection_t c : all) {
                xpc_connection_cancel(c);
                xpc_release(c);
            }
        }
    }
    // A named service whose peers answer every message that waits with {"echo": its "n"}, and
    // record the others.
    xpc_connection_t Serve(Events& messages, bool answer = true)
    {
        xpc_connection_t listener =
            xpc_connection_create_mach_service("test.service", nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
        xpc_connection_set_event_handler(listener, [this, &messages, answer](xpc_object_t peer) {
            if (xpc_get_type(peer) != XPC_TYPE_CONNECTION)
                return;
            // The handler is only lent the peer. This reference goes to m_Connections through
            // Keep, so the bare pointer captured below stays good until TearDown.
            xpc_connection_t p = xpc_retain(peer);
            Keep(p);
            xpc_connection_set_event_handler(p, [p, &messages, answer](xpc_object_t m) {
                if (xpc_get_type(m) != XPC_TYPE_DICTIONARY)
                    return;
                // Null either when answers are switched off or when the sender does not wait; both
                // kinds are recorded. The retained message also keeps its request, so an
                // unanswered one stays open as long as the record.
                if (xpc_object_t reply = answer ? xpc_dictionary_create_reply(m) : nullptr) {
                    xpc_dictionary_set_int64(reply, "echo", xpc_dictionary_get_int64(m, "n"));
                    xpc_connection_send_message(p, reply);
                    xpc_release(reply);
                } else {
                    messages.Add(m);
                }
            });
            // Resumed only once the handler is set, so that the peer's first message has somewhere
            // to go.
            xpc_connection_resume(p);
        });
        xpc_connection_resume(listener);
        return Keep(listener);
    }
    // The service need not exist yet: one test connects before it serves.
    xpc_connection_t Connect(Events& events)
    {
        xpc_connection_t c = xpc_connection_create_mach_service("test.service", nullptr, 0);
        xpc_connection_set_event_handler(c, [&events](xpc_object_t e) { events.Add(e); });
        xpc_connection_resume(c);
        return Keep(c);
    }
    // Takes over the caller's reference and returns the same pointer for use in place. Handlers
    // call it too, hence the lock.
    xpc_connection_t Keep(xpc_connection_t c)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Connections.push_back(c);
        return c;
    }

    test_support::TempFolder m_Temp{"pyxa-xpc"};
    std::string m_Dir;
    // What the connections hear: they are cancelled (TearDown) before these go.
    Events m_Messages, m_Events, m_Other, m_More;
    std::mutex m_Mutex;
    std::vector<xpc_connection_t> m_Connections;
};

// First a request with its reply, then a message without one that carries a string, a bool, an
// array and a surface, sent twice over the same connection.
TEST_F(Xpc, RepliesNotificationsAndTheirValues)
{
    Events& messages = m_Messages;
    Serve(messages);
    xpc_connection_t c = Connect(m_Events);

    xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(m, "n", 42);
    xpc_object_t reply = xpc_connection_send_message_with_reply_sync(c, m);
    ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);
    // The service copied "n" into "echo", so the 42 has gone out and come back.
    EXPECT_EQ(xpc_dictionary_get_int64(reply, "echo"), 42);
    xpc_release(reply);
    xpc_release(m);
    EXPECT_GT(xpc_connection_get_pid(c), 0);

    // A message that waits for nothing: every kind of value arrives as it was.
    Events& plain = m_Other;
    xpc_connection_t listener =
        xpc_connection_create_mach_service("test.plain", nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    xpc_connection_set_event_handler(listener, [this, &plain](xpc_object_t peer) {
        if (xpc_get_type(peer) != XPC_TYPE_CONNECTION)
            return;
        xpc_connection_t p = Keep(xpc_retain(peer));
        xpc_connection_set_event_handler(p, [&plain](xpc_object_t e) { plain.Add(e); });
        // Set before the peer is resumed, so it already holds when the first message is decoded;
        // with it off, a message with a surface is dropped whole.
        pyxa_xpc::AcceptSurfacesFrom(p, true); // a service takes pictures only from whom it trusts
        xpc_connection_resume(p);
    });
    xpc_connection_resume(Keep(listener));
    xpc_connection_t to = Keep(xpc_connection_create_mach_service("test.plain", nullptr, 0));
    xpc_connection_set_event_handler(to, [](xpc_object_t) {});
    xpc_connection_resume(to);
    m = xpc_dictionary_create(nullptr, nullptr, 0);
    // The letter outside ASCII shows that the text keeps its UTF-8 form on the way.
    xpc_dictionary_set_string(m, "s", "naïve");
    xpc_dictionary_set_bool(m, "b", true);
    xpc_object_t list = xpc_array_create(nullptr, 0);
    for (int64_t v : {5, 4, 2})
        xpc_array_set_int64(list, XPC_ARRAY_APPEND, v);
    xpc_dictionary_set_value(m, "a", list);
    // The message holds its own reference to the list, so this one can go; the surface below is
    // handled alike.
    xpc_release(list);
    CVPixelBufferRef pixels = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                  &pixels),
              kCVReturnSuccess);
    // Fills the first 64 bytes of the luma plane, one row of the 64 x 36 picture. The byte checked
    // at the far end, number 10, lies among them.
    std::memset(CVPixelBufferGetBaseAddressOfPlane(pixels, 0), 0x5A, 64);
    xpc_object_t surface = IOSurfaceCreateXPCObject(CVPixelBufferGetIOSurface(pixels));
    xpc_dictionary_set_value(m, "surface", surface);
    xpc_release(surface);
    xpc_connection_send_message(to, m);
    xpc_connection_send_message(to, m); // the surface goes once, then by name
    xpc_release(m);
    // Waits for both messages, so the loop also checks the second, whose surface was already known
    // to the receiver.
    ASSERT_TRUE(plain.WaitFor([](auto& heard) { return heard.size() == 2; }));
    for (xpc_object_t got : plain.heard) {
        EXPECT_STREQ(xpc_dictionary_get_string(got, "s"), "naïve");
        EXPECT_TRUE(xpc_dictionary_get_bool(got, "b"));
        xpc_object_t a = xpc_dictionary_get_value(got, "a");
        ASSERT_EQ(xpc_array_get_count(a), 3u);
        // Appending 5, 4 and 2 puts the 2 at index 2.
        EXPECT_EQ(xpc_array_get_int64(a, 2), 2);
        // Returns a reference of its own, which the CFRelease at the end of the loop gives back.
        IOSurfaceRef s = IOSurfaceLookupFromXPCObject(xpc_dictionary_get_value(got, "surface"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(IOSurfaceGetWidth(s), 64u);
        EXPECT_EQ(static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(s, 0))[10], 0x5A); // the same memory
        CFRelease(s);
    }
    CVPixelBufferRelease(pixels);
}

// A listener without a name is reached only through its endpoint. The client sends that endpoint
// to the service, and the test, in the service's place, connects with it and sends a message back.
TEST_F(Xpc, AnEndpointReachesItsAnonymousListener)
{
    Events &messages = m_Messages, &anonymous = m_Other;
    Serve(messages, false);
    xpc_connection_t c = Connect(m_Events);
    xpc_connection_t listener = Keep(xpc_connection_create(nullptr, nullptr));
    xpc_connection_set_event_handler(listener, [this, &anonymous](xpc_object_t peer) {
        if (xpc_get_type(peer) != XPC_TYPE_CONNECTION)
            return;
        xpc_connection_t p = Keep(xpc_retain(peer));
        xpc_connection_set_event_handler(p, [&anonymous](xpc_object_t e) { anonymous.Add(e); });
        xpc_connection_resume(p);
    });
    xpc_connection_resume(listener);
    xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_endpoint_t endpoint = xpc_endpoint_create(listener);
    xpc_dictionary_set_value(m, "connection", endpoint);
    xpc_release(endpoint);
    xpc_connection_send_message(c, m);
    xpc_release(m);

    // The service connects back through the endpoint it received.
    ASSERT_TRUE(messages.WaitFor([](auto& heard) { return !heard.empty(); }));
    xpc_object_t got = messages.heard.front();
    // Encoding the endpoint gave the listener one end of a socket pair as a new peer; this
    // connects with the other end, which came in the message.
    xpc_connection_t back =
        Keep(xpc_connection_create_from_endpoint(xpc_dictionary_get_value(got, "connection")));
    ASSERT_NE(back, nullptr);
    xpc_connection_set_event_handler(back, [](xpc_object_t) {});
    xpc_connection_resume(back);
    m = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(m, "n", 7);
    xpc_connection_send_message(back, m);
    xpc_release(m);
    // The getter gives 0 for anything but a dictionary with "n", so another kind of event could
    // not pass for the 7.
    ASSERT_TRUE(anonymous.WaitFor(
        [](auto& heard) { return !heard.empty() && xpc_dictionary_get_int64(heard.front(), "n") == 7; }));
}

// Three cases in turn: no service at all, a service that never answers, and one that goes away and
// comes back while the client keeps its connection.
TEST_F(Xpc, APeerHearsWhenTheServiceGoesOrDoesNotAnswer)
{
    xpc_connection_t lonely = Connect(m_More);
    xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
    // Compares addresses: the result is the one shared error object, which is never counted and so
    // is not released.
    EXPECT_EQ(xpc_connection_send_message_with_reply_sync(lonely, m), XPC_ERROR_CONNECTION_INVALID);

    Events& events = m_Events;
    xpc_connection_t listener = Serve(m_Messages, false); // keeps every request unanswered
    xpc_connection_t c = Connect(events);
    // Shortened so that the unanswered request fails quickly instead of holding up the test.
    pyxa_xpc::SetReplyTimeout(c, 200ms);
    xpc_object_t reply = xpc_connection_send_message_with_reply_sync(c, m);
    ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_ERROR);
    // The text tells a timeout from a lost connection. This error is not one of the two shared
    // ones, so the reply is released.
    EXPECT_STREQ(xpc_dictionary_get_string(reply, XPC_ERROR_KEY_DESCRIPTION), "Reply timed out");
    xpc_release(reply);

    // The service goes: the peer hears it once, and connects again when it returns.
    xpc_connection_cancel(listener);
    {
        // The listener is in this list too and TearDown cancels everything again, so cancelling a
        // connection more than once must do no harm.
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (xpc_connection_t p : m_Connections)
            if (p != c && p != lonely)
                xpc_connection_cancel(p);
    }
    // The shared error is recognised by its address among the events heard.
    ASSERT_TRUE(events.WaitFor([](auto& heard) {
        return std::count(heard.begin(), heard.end(), XPC_ERROR_CONNECTION_INTERRUPTED) == 1;
    }));
    Serve(m_Other);
    // The next request must first reach the new service, for which 200 ms could be too short.
    pyxa_xpc::SetReplyTimeout(c, 30s);
    xpc_dictionary_set_int64(m, "n", 3);
    reply = xpc_connection_send_message_with_reply_sync(c, m);
    ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);
    // The same client connection gets the answer: 3 goes out as "n" and returns as "echo".
    EXPECT_EQ(xpc_dictionary_get_int64(reply, "echo"), 3);
    xpc_release(reply);
    xpc_release(m);
}

} // namespace

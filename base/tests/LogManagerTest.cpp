/*
 * Tests the logging path from strnlog and LogRecord through the installed manager to its observer,
 * together with the byte conversion, the errno exception and the mutex. A manager takes its
 * observer at construction and gives it up at destruction, so block scopes decide when records
 * arrive; what is logged outside them is dropped. One manager may live at a time. The recording
 * observer copies what it gets, and the tests read its list when no other thread logs.
 */
#include "base/CMutexGuard.h"
#include "base/FmtTxt.h"
#include "base/ThreadUtils.h"
#include "base/base_AppendStringToWideString.h"
#include "base/utils_CWLogManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Record
{
    logrec level;
    std::wstring text;
};

// records has no lock of its own and relies on deliveries coming one at a time. m_InFlight checks
// that: exchange returns the old value, so a second delivery entering before the first leaves
// would see true.
class RecordingObserver : public utils::CWLogManager::IObserver
{
public:
    void MakeRecord(logrec level, const wchar_t* text, unsigned long length) override
    {
        // Deliveries must never overlap: the global lock serialises them.
        EXPECT_FALSE(m_InFlight.exchange(true));
        EXPECT_EQ(text[length], L'\0');
        records.push_back({level, std::wstring(text, length)});
        m_InFlight = false;
    }
    void Flush() override {}

    std::vector<Record> records;

private:
    std::atomic<bool> m_InFlight{false};
};

// Sets LC_CTYPE for one scope (the test programs themselves start in the "C" locale).
class ScopedCType
{
public:
    // The name is copied at once because a later setlocale call may overwrite the string it points
    // to. The locale belongs to the whole process, so this is for tests that run no other threads.
    explicit ScopedCType(const char* name) : m_Saved(std::setlocale(LC_CTYPE, nullptr))
    {
        m_Ok = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~ScopedCType() { std::setlocale(LC_CTYPE, m_Saved.c_str()); }
    bool Ok() const { return m_Ok; }

private:
    std::string m_Saved;
    bool m_Ok = false;
};

void Log(logrec level, const std::string& text)
{
    strnlog(level, text.data(), text.size());
}

TEST(LogManager, DeliversLevelsAndTextsWhileInstalled)
{
    RecordingObserver observer;
    Log(logrec_info, "dropped before install");
    {
        utils::CWLogManager manager(&observer);
        Log(logrec_info, "info");
        Log(logrec_warning, "warning");
        Log(logrec_error, "error");
        Log(logrec_debug, "debug");
        Log(logrec_info, "");
        Log(logrec_info, std::string("a\0b", 3));
        base::LogRecord(base::CFmtTxt("%0%: code %1%").Arg("Open").Arg(-5), logrec_error);
        base::LogRecord(logrec_warning, base::CFmtTxt("%0%").Arg(7u));
    }
    Log(logrec_info, "dropped after removal");

    // Four levels, the empty text, the one with a zero byte and two formatted records; neither
    // dropped text counts. A mismatch ends the test here, before the indexing below.
    ASSERT_EQ(observer.records.size(), 8u);
    const logrec levels[] = {logrec_info, logrec_warning, logrec_error, logrec_debug};
    const wchar_t* texts[] = {L"info", L"warning", L"error", L"debug"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(observer.records[i].level, levels[i]);
        EXPECT_EQ(observer.records[i].text, texts[i]);
    }
    EXPECT_EQ(observer.records[4].text, L"");
    EXPECT_EQ(observer.records[5].text, std::wstring(L"a\0b", 3));
    EXPECT_EQ(observer.records[6].text, L"Open: code -5");
    EXPECT_EQ(observer.records[6].level, logrec_error);
    EXPECT_EQ(observer.records[7].text, L"7");
    EXPECT_EQ(observer.records[7].level, logrec_warning);
}

TEST(LogManager, CanBeInstalledAgainAfterRemoval)
{
    RecordingObserver first, second;
    {
        utils::CWLogManager manager(&first);
    }
    {
        utils::CWLogManager manager(&second);
        Log(logrec_info, "x");
    }
    EXPECT_TRUE(first.records.empty());
    ASSERT_EQ(second.records.size(), 1u);
}

// Whatever the bytes and the locale, the record arrives and nothing is thrown.
TEST(LogManager, UndecodableBytesNeverThrow)
{
    RecordingObserver observer;
    utils::CWLogManager manager(&observer);
    const std::string camera = "Caméra";
    {
        // The "C" locale rejects every byte above 0x7F.
        ScopedCType c("C");
        EXPECT_NO_THROW(Log(logrec_info, camera));
    }
    // A length that cuts "é" in half, a stray continuation byte, an overlong form.
    EXPECT_NO_THROW(strnlog(logrec_info, camera.data(), 4));
    // 0x80 gives one replacement; C0 and AF give one each, as C0 is no valid lead byte and AF is
    // then read by itself.
    EXPECT_NO_THROW(Log(logrec_info, "x\x80y\xC0\xAFz"));
    EXPECT_NO_THROW(strnlog(logrec_info, nullptr, 0));

    ASSERT_EQ(observer.records.size(), 4u);
    EXPECT_EQ(observer.records[0].text, L"Cam\u00e9ra");
    // The four bytes are Cam and the lead byte C3, whose second byte lies past the length.
    EXPECT_EQ(observer.records[1].text, L"Cam\uFFFD");
    EXPECT_EQ(observer.records[2].text, L"x\uFFFDy\uFFFD\uFFFDz");
    EXPECT_EQ(observer.records[3].text, L"");
}

TEST(LogManager, ThrowingSinkDoesNotReachTheCaller)
{
    struct Throwing : utils::CWLogManager::IObserver
    {
        void MakeRecord(logrec, const wchar_t*, unsigned long) override
        {
            throw std::runtime_error("disk full");
        }
        void Flush() override {}
    } observer;
    utils::CWLogManager manager(&observer);
    EXPECT_NO_THROW(Log(logrec_error, "x"));
    // The lock was released on the way out.
    EXPECT_NO_THROW(Log(logrec_error, "y"));
}

TEST(LogManager, ManyThreadsLogWhileTheSinkChanges)
{
    RecordingObserver a, b;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads start; stop is shared.
        writers.emplace_back([&stop, t] {
            const std::string text = "thread " + std::to_string(t);
            while (!stop)
                Log(logrec_debug, text);
        });
    }
    // Each manager is destroyed at the end of its turn, before the next is built, since two at
    // once would stop the program. Writers meet observer a, observer b or none.
    for (int i = 0; i < 200; ++i) {
        utils::CWLogManager manager(i % 2 ? &a : &b);
        std::this_thread::yield();
    }
    // Must be set before the joins, which would otherwise wait forever.
    stop = true;
    for (auto& w : writers)
        w.join();
    // Every delivered record is whole.
    for (const auto* o : {&a, &b})
        for (const auto& r : o->records)
            EXPECT_EQ(r.text.rfind(L"thread ", 0), 0u);
}

TEST(LogManagerDeathTest, SecondManagerStops)
{
    RecordingObserver a, b;
    EXPECT_DEATH(
        {
            utils::CWLogManager first(&a);
            utils::CWLogManager second(&b);
        },
        "assertion failed");
}

TEST(AppendStringToWideString, ConvertsAndRejectsBadSequences)
{
    ScopedCType utf8("C.UTF-8");
    ASSERT_TRUE(utf8.Ok());
    std::wstring out = L">";
    // Four bytes give three characters: a, the zero, and C3 A9 as one. With the > already there
    // the length is 4.
    base::AppendStringToWideString(out, "a\0\xC3\xA9", 4);
    EXPECT_EQ(out, std::wstring(L">a\0\u00e9", 4));

    std::wstring cut = L">";
    try {
        base::AppendStringToWideString(cut, "ab\xC3", 3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unconvertible multibyte sequence encountered");
    }
    EXPECT_EQ(cut, L">ab"); // what came before stays
}

TEST(ErrnoException, WhatCarriesNumberAndDescription)
{
    const struct
    {
        int error;
        std::string prefix;
    } cases[] = {
        {22, "pthread_mutex_lock failed (err_code=22: "},
        {0, "pthread_mutex_lock failed (err_code=0: "},
        {-5, "pthread_mutex_lock failed (err_code=-5: "},
    };
    for (const auto& c : cases) {
        base::CErrnoException e("pthread_mutex_lock failed", c.error);
        const std::string what = e.what();
        // Just the prefix is compared, since the wording of the description comes from the C
        // library.
        EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << what;
        EXPECT_EQ(what.back(), ')');
        // Compares the two pointers, not the text: the second call must return the string the
        // first one built.
        EXPECT_EQ(e.what(), e.what()); // cached
    }
    EXPECT_NE(std::string(base::CErrnoException("m", 22).what()).find(std::strerror(22)), std::string::npos);
}

TEST(Mutex, AutoLockHoldsForItsScope)
{
    utils::CMutex mutex;
    {
        utils::CAutoLock<utils::CMutex> lock(mutex);
        EXPECT_EQ(pthread_mutex_trylock(mutex.Native()), EBUSY);
    }
    // 0 means that this call took the lock itself, hence the Unlock before the mutex is destroyed.
    EXPECT_EQ(pthread_mutex_trylock(mutex.Native()), 0);
    mutex.Unlock();
}

} // namespace

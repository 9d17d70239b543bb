#pragma once

// The process-wide log call and its single sink.

// Level of a record; passed as a 32-bit value.
enum logrec : int
{
    logrec_info = 0,
    logrec_warning = 1,
    logrec_error = 2,
    logrec_debug = 3,
};

// Hands `length` bytes of `text` (the program's multibyte encoding, UTF-8 here; zero bytes are
// kept) to the installed log sink, or drops them when none is installed. Safe from any thread.
// Never throws and never ends the process: bytes that do not decode become U+FFFD, and a record
// that cannot be delivered (out of memory, a failing sink) is dropped.
extern "C" void strnlog(logrec level, const char* text, unsigned long length);

namespace utils {

// While one of these exists, its observer receives every record. One at a time only.
class CWLogManager
{
public:
    // The log sink. Called on the logging thread with the global log lock held, so it sees one
    // record at a time; it must not log itself. Never deleted through this interface.
    class IObserver
    {
    public:
        // `text` holds `length` wide characters and is also zero-terminated.
        virtual void MakeRecord(logrec level, const wchar_t* text, unsigned long length) = 0;
        virtual void Flush() = 0;

    protected:
        ~IObserver() = default;
    };

    // Installs `observer` (not owned; it must outlive this object). Installing a second one
    // while one is installed stops the process.
    explicit CWLogManager(IObserver* observer);
    // Removes the observer; no record reaches it once this returns.
    ~CWLogManager();

    CWLogManager(const CWLogManager&) = delete;
    CWLogManager& operator=(const CWLogManager&) = delete;
};

} // namespace utils

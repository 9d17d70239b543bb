/*
 * Writes a text report of a crash from within the crashing process, using fixed storage and the
 * async-safe helpers. WriteCrashReport chooses an identifier, builds both paths, creates the file
 * in the new folder, has WriteReportBody fill it, and then renames it into the pending folder. The
 * body reads the memory map once, and the stack and module sections both work from that copy. The
 * map and several buffers are static, so two threads must not write reports at the same time.
 */
#include "crash_report_writer.h"

#include "database_layout.h"
#include "process_maps.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashpad {
namespace internal {

namespace {

// Reserved before any crash; only the crashing thread uses it.
CProcessMaps g_maps;

struct SName
{
    int value;
    const char* name;
};

const char* SignalName(int signal)
{
    static const SName names[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
                                  {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"},
                                  {SIGSYS, "SIGSYS"}};
    for (const SName& n : names) {
        if (n.value == signal)
            return n.name;
    }
    return "?";
}

// Looks through the codes shared by all signals first, then the table of the given signal. The
// signal is needed because the specific codes overlap: SEGV_MAPERR and BUS_ADRALN are both 1.
const char* CodeName(int signal, int code)
{
    static const SName common[] = {
        {SI_USER, "SI_USER"}, {SI_TKILL, "SI_TKILL"}, {SI_QUEUE, "SI_QUEUE"}, {SI_KERNEL, "SI_KERNEL"}};
    static const SName segv[] = {{SEGV_MAPERR, "SEGV_MAPERR"}, {SEGV_ACCERR, "SEGV_ACCERR"}};
    static const SName bus[] = {
        {BUS_ADRALN, "BUS_ADRALN"}, {BUS_ADRERR, "BUS_ADRERR"}, {BUS_OBJERR, "BUS_OBJERR"}};
    static const SName fpe[] = {{FPE_INTDIV, "FPE_INTDIV"}, {FPE_INTOVF, "FPE_INTOVF"},
                                {FPE_FLTDIV, "FPE_FLTDIV"}, {FPE_FLTOVF, "FPE_FLTOVF"},
                                {FPE_FLTUND, "FPE_FLTUND"}, {FPE_FLTRES, "FPE_FLTRES"},
                                {FPE_FLTINV, "FPE_FLTINV"}, {FPE_FLTSUB, "FPE_FLTSUB"}};
    static const SName ill[] = {{ILL_ILLOPC, "ILL_ILLOPC"}, {ILL_ILLOPN, "ILL_ILLOPN"},
                                {ILL_ILLADR, "ILL_ILLADR"}, {ILL_ILLTRP, "ILL_ILLTRP"},
                                {ILL_PRVOPC, "ILL_PRVOPC"}, {ILL_PRVREG, "ILL_PRVREG"},
                                {ILL_COPROC, "ILL_COPROC"}, {ILL_BADSTK, "ILL_BADSTK"}};
    for (const SName& n : common) {
        if (n.value == code)
            return n.name;
    }
    const SName* table = nullptr;
    std::size_t count = 0;
    // A signal without a table leaves count at 0, so the search below is skipped and "?" is
    // returned.
    switch (signal) {
    case SIGSEGV:
        table = segv, count = sizeof segv / sizeof segv[0];
        break;
    case SIGBUS:
        table = bus, count = sizeof bus / sizeof bus[0];
        break;
    case SIGFPE:
        table = fpe, count = sizeof fpe / sizeof fpe[0];
        break;
    case SIGILL:
        table = ill, count = sizeof ill / sizeof ill[0];
        break;
    default:
        break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].value == code)
            return table[i].name;
    }
    return "?";
}

// Whether the signal came from the kernel because of the instruction at the fault address.
bool IsFault(const siginfo_t& info)
{
    // Positive codes come from the kernel, but SI_KERNEL comes without a usable fault address. The
    // signal list matters because si_addr shares its storage with other fields of siginfo_t.
    return info.si_code > 0 && info.si_code != SI_KERNEL &&
           (info.si_signo == SIGSEGV || info.si_signo == SIGBUS || info.si_signo == SIGFPE ||
            info.si_signo == SIGILL || info.si_signo == SIGTRAP);
}

// Zero stands for "not known". It stays so without a context or on other processors, and
// WriteStack then stops at a zero pc.
struct SRegisters
{
    std::uintptr_t pc = 0;
    std::uintptr_t sp = 0;
    std::uintptr_t fp = 0;
    std::uintptr_t lr = 0; // link register where the processor has one
};

SRegisters ReadRegisters(const ucontext_t* context)
{
    SRegisters r;
    if (context == nullptr)
        return r;
#if defined(__x86_64__)
    r.pc = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
    r.sp = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    r.fp = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    r.pc = static_cast<std::uintptr_t>(context->uc_mcontext.pc);
    r.sp = static_cast<std::uintptr_t>(context->uc_mcontext.sp);
    r.fp = static_cast<std::uintptr_t>(context->uc_mcontext.regs[29]);
    r.lr = static_cast<std::uintptr_t>(context->uc_mcontext.regs[30]);
#endif
    return r;
}

void WriteRegisters(SafeWriter& out, const ucontext_t* context)
{
    if (context == nullptr)
        return;
    out.Str("\nregisters\n");
#if defined(__x86_64__)
    // Here the value of each SName is an index into gregs, not a signal number.
    static const SName regs[] = {{REG_RAX, "rax"}, {REG_RBX, "rbx"},   {REG_RCX, "rcx"}, {REG_RDX, "rdx"},
                                 {REG_RSI, "rsi"}, {REG_RDI, "rdi"},   {REG_RBP, "rbp"}, {REG_RSP, "rsp"},
                                 {REG_R8, "r8"},   {REG_R9, "r9"},     {REG_R10, "r10"}, {REG_R11, "r11"},
                                 {REG_R12, "r12"}, {REG_R13, "r13"},   {REG_R14, "r14"}, {REG_R15, "r15"},
                                 {REG_RIP, "rip"}, {REG_EFL, "eflags"}};
    for (const SName& reg : regs) {
        out.Str("  ").Str(reg.name).Char(' ');
        out.Hex(static_cast<std::uint64_t>(context->uc_mcontext.gregs[reg.value]), 16).Char('\n');
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        out.Str("  x").Dec(i).Char(' ').Hex(context->uc_mcontext.regs[i], 16).Char('\n');
    }
    out.Str("  sp ").Hex(context->uc_mcontext.sp, 16).Char('\n');
    out.Str("  pc ").Hex(context->uc_mcontext.pc, 16).Char('\n');
    out.Str("  pstate ").Hex(context->uc_mcontext.pstate, 16).Char('\n');
#endif
}

// Whether the code just before `address` is a call, so that `address` is a return address.
bool FollowsCall(std::uintptr_t address)
{
#if defined(__x86_64__)
    // Holds the seven bytes that end just before the address, so code[2] lies five back, where a
    // call with a four-byte displacement would start.
    unsigned char code[7];
    if (address < sizeof code || !SafeReadMemory(address - sizeof code, code, sizeof code))
        return false;
    if (code[2] == 0xe8) // call rel32
        return true;
    // call r/m: 0xff with the register field 2, two to seven bytes back
    for (int back = 2; back <= 7; ++back) {
        const unsigned char* op = code + sizeof code - back;
        // The second byte carries the register field in bits 3 to 5: for "ff d0", 0xd0 >> 3 is
        // 0x1a, whose low three bits are 2. Data can match by chance, so a hit makes a return
        // address likely but does not prove it.
        if (op[0] == 0xff && ((op[1] >> 3) & 7) == 2)
            return true;
    }
    return false;
#elif defined(__aarch64__)
    std::uint32_t instruction;
    if (address < 4 || !SafeReadMemory(address - 4, &instruction, sizeof instruction))
        return false;
    // The first mask keeps the six opcode bits and ignores the branch offset; the second ignores
    // only the register number in bits 5 to 9.
    return (instruction & 0xfc000000u) == 0x94000000u     // bl
           || (instruction & 0xfffffc1fu) == 0xd63f0000u; // blr
#else
    return true;
#endif
}

class CStackWriter
{
public:
    CStackWriter(SafeWriter& out, const CProcessMaps& maps) : m_out(out), m_maps(maps) {}

    void Frame(std::uintptr_t address, const char* how)
    {
        m_out.Str("  #").Dec(m_frames++).Char(' ').Hex(address, 16);
        if (const SModule* module = m_maps.CodeModule(address))
            m_out.Char(' ').Str(module->path).Char('+').Hex(address - module->bias);
        else
            m_out.Str(" ???");
        if (how != nullptr)
            m_out.Str(" (").Str(how).Char(')');
        m_out.Char('\n');
    }

    bool Full() const { return m_frames >= c_maxFrames; }

    bool IsCode(std::uintptr_t address) const { return m_maps.CodeModule(address) != nullptr; }

private:
    SafeWriter& m_out;
    const CProcessMaps& m_maps;
    int m_frames = 0;
};

// Scans the stack words in [from, to) for return addresses; returns how many bytes it read.
std::size_t ScanStack(CStackWriter& frames, std::uintptr_t from, std::uintptr_t to)
{
    // Static to keep 4 KB (with 8-byte words) off the stack of the signal handler, which may be
    // small.
    static std::uintptr_t words[512]; // only the crashing thread gets here
    std::uintptr_t at = from;
    while (!frames.Full() && at < to) {
        // Rounds down to whole words; a remainder shorter than one word gives 0 and ends the scan.
        std::size_t count = (to - at) / sizeof(std::uintptr_t);
        if (count > sizeof words / sizeof words[0])
            count = sizeof words / sizeof words[0];
        if (count == 0 || !SafeReadMemory(at, words, count * sizeof(std::uintptr_t)))
            break;
        for (std::size_t i = 0; i < count && !frames.Full(); ++i) {
            // Both tests are needed: the stack also holds pointers to functions, which point into
            // code but seldom follow a call.
            if (frames.IsCode(words[i]) && FollowsCall(words[i]))
                frames.Frame(words[i], "scan");
        }
        at += count * sizeof(std::uintptr_t);
    }
    // Counts whole blocks, even when the frame limit was reached partway through the last one, and
    // never exceeds to - from.
    return at - from;
}

// Follows the frame-pointer chain while it stays inside the stack and returns to code, and scans
// the stack between its records for the return addresses of code built without frame pointers
// (and above its end, up to a limit).
void WriteStack(SafeWriter& out, const SRegisters& r, const CProcessMaps& maps)
{
    out.Str("\nstack\n");
    CStackWriter frames(out, maps);
    if (r.pc == 0)
        return;
    frames.Frame(r.pc, nullptr);
    if (r.lr != 0 && frames.IsCode(r.lr))
        frames.Frame(r.lr, "link register");
    // A stack pointer outside every mapping, as after corruption, leaves just the frames taken
    // from registers.
    const SMapping* stack = maps.Find(r.sp);
    if (stack == nullptr)
        return;
    const std::uintptr_t stackEnd = stack->end;
    constexpr std::uintptr_t word = sizeof(std::uintptr_t);
    // Rounds up to a word boundary: with 8-byte words, 0x1001 becomes 0x1008.
    std::uintptr_t at = (r.sp + word - 1) & ~(word - 1);
    std::size_t scanBudget = c_maxScanBytes;
    std::uintptr_t fp = r.fp;
    while (!frames.Full() && at < stackEnd) {
        std::uintptr_t record[2] = {}; // saved frame pointer, return address
        // A record must lie at or above `at`, be aligned, fit below the stack's end, be readable
        // and return into code. The lower bound keeps the walk moving upwards, so a damaged chain
        // cannot make it loop.
        const bool chained = fp >= at && fp % word == 0 && fp <= stackEnd - sizeof record &&
                             SafeReadMemory(fp, record, sizeof record) && frames.IsCode(record[1]);
        std::uintptr_t scanTo = chained ? fp : stackEnd;
        // The budget covers the whole walk, not each gap. Once it is spent, the scan range is
        // empty, but the chain is still followed.
        if (scanTo - at > scanBudget)
            scanTo = at + scanBudget;
        // Cannot wrap below zero, because the range was cut to the budget just above.
        scanBudget -= ScanStack(frames, at, scanTo);
        // Without a valid record the scan has already covered the rest of the stack, as far as the
        // budget allowed, so nothing is left to do.
        if (!chained || frames.Full())
            break;
        // The first record may hold the same return address as the link register, which already
        // has its frame.
        if (fp != r.fp || record[1] != r.lr)
            frames.Frame(record[1], "frame pointer");
        // Continues just past the record. With 8-byte words, a record at 0x7000 that points to
        // 0x7040 makes the next scan cover 0x7010 up to 0x7040.
        at = fp + sizeof record;
        // Callers lie at higher addresses, so a link that does not go up is broken. Zero fails the
        // next check, which turns the walk into a last scan of what remains.
        fp = record[0] > fp ? record[0] : 0;
    }
}

// The ranges and build identifiers let the addresses in the stack section be matched to the exact
// binaries afterwards.
void WriteModules(SafeWriter& out, const CProcessMaps& maps)
{
    out.Str("\nmodules\n");
    for (std::size_t i = 0; i < maps.ModuleCount(); ++i) {
        const SModule& module = maps.Module(i);
        out.Str("  ").Hex(module.start, 16).Char('-').Hex(module.end, 16).Char(' ').Str(module.path);
        if (module.buildIdSize > 0)
            out.Str(" build-id ").HexBytes(module.buildId, module.buildIdSize);
        out.Char('\n');
    }
}

// The end of the file, from its first whole line, each line indented.
void WriteAttachment(SafeWriter& out, const char* path)
{
    out.Str("\nattachment ").Str(path).Char('\n');
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        out.Str("  (cannot be opened)\n");
        return;
    }
    struct stat st;
    static char tail[c_attachmentTail]; // only the crashing thread gets here
    std::size_t size = 0;
    bool cut = false;
    // Anything but a regular file is left unread, so its section has a heading and no lines.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // With a 100-byte buffer, a 250-byte file would be read from offset 150 and a 60-byte file
        // from 0.
        off_t from =
            st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
        cut = from > 0;
        if (lseek(fd, from, SEEK_SET) == from) {
            while (size < sizeof tail) {
                const ssize_t n = read(fd, tail + size, sizeof tail - size);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                size += static_cast<std::size_t>(n);
            }
        }
    }
    close(fd);
    std::size_t at = 0;
    // A cut file probably starts in the middle of a line, so everything up to the first newline is
    // skipped. If there is none, `at` ends up past `size` and the loop below writes nothing.
    if (cut) {
        while (at < size && tail[at] != '\n')
            ++at;
        ++at;
    }
    bool lineStart = true;
    for (; at < size; ++at) {
        // Drops carriage returns, so lines ending in CR LF come out with LF alone.
        if (tail[at] == '\r')
            continue;
        if (lineStart)
            out.Str("  ");
        out.Char(tail[at]);
        lineStart = tail[at] == '\n';
    }
    // Closes an unfinished last line, so that the next section starts on a line of its own.
    if (!lineStart)
        out.Char('\n');
}

// Adds the thread's name when it can be read; on failure the line is simply left out and the
// report goes on.
void WriteThreadName(SafeWriter& out, pid_t tid)
{
    char path[64];
    // "/proc/self/task/<tid>/comm", assembled by hand.
    const char prefix[] = "/proc/self/task/";
    std::size_t n = 0;
    for (; prefix[n] != '\0'; ++n)
        path[n] = prefix[n];
    char digits[16];
    int d = 0;
    // Digits come out lowest first: 123 is stored as "321" and copied backwards into the path.
    // Prefix, ten digits at most, suffix and terminator take 32 bytes of the 64.
    for (pid_t v = tid; v > 0 && d < 16; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0)
        path[n++] = digits[--d];
    const char suffix[] = "/comm";
    for (std::size_t i = 0; suffix[i] != '\0'; ++i)
        path[n++] = suffix[i];
    path[n] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char name[32];
    const ssize_t got = read(fd, name, sizeof name);
    close(fd);
    if (got <= 0)
        return;
    std::size_t length = static_cast<std::size_t>(got);
    // The kernel ends the name with a newline, which would otherwise leave an empty line in the
    // report.
    while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0'))
        --length;
    out.Str("thread-name ").Bytes(name, length).Char('\n');
}

} // namespace

void WriteReportBody(SafeWriter& out, const char* uuid, const SReportConfig& config, const SCrash& crash,
                     CProcessMaps& maps)
{
    // When the map cannot be read, the stack and module sections are left out and the rest is
    // still written.
    const bool haveMaps = maps.Read();
    const pid_t tid = SafeGetTid();
    out.Str("PYXA-CRASH-REPORT 1\n");
    out.Str("uuid ").Str(uuid).Char('\n');
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.Str("time ").Dec(now.tv_sec).Char('\n');
    out.Str("pid ").Dec(getpid()).Char('\n');
    out.Str("tid ").Dec(tid).Char('\n');
    WriteThreadName(out, tid);
    char executable[PATH_MAX];
    // readlink does not terminate its result, so the returned length is what bounds the text.
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0)
        out.Str("executable ").Bytes(executable, static_cast<std::size_t>(length)).Char('\n');
    out.Str("signal ").Dec(crash.signal).Char(' ').Str(SignalName(crash.signal)).Char('\n');
    if (crash.info != nullptr) {
        const siginfo_t& info = *crash.info;
        out.Str("code ").Dec(info.si_code).Char(' ').Str(CodeName(crash.signal, info.si_code)).Char('\n');
        if (IsFault(info))
            out.Str("fault-address ").Hex(reinterpret_cast<std::uintptr_t>(info.si_addr), 16).Char('\n');
        else if (info.si_code <= 0)
            out.Str("sender-pid ").Dec(info.si_pid).Char('\n');
    }
    for (std::size_t i = 0; i < config.annotationCount; ++i)
        out.Str("annotation ").Str(config.annotations[i]).Char('\n');

    WriteRegisters(out, crash.context);
    if (haveMaps) {
        WriteStack(out, ReadRegisters(crash.context), maps);
        WriteModules(out, maps);
    }
    for (std::size_t i = 0; i < config.attachmentCount; ++i)
        WriteAttachment(out, config.attachments[i]);
    // Marks the end of the body, so a reader can tell a whole report from one that was cut short.
    out.Str("\nend\n");
}

bool WriteCrashReport(const SReportConfig& config, const SCrash& crash)
{
    std::uint8_t bytes[16];
    if (!SafeRandom(bytes, sizeof bytes)) {
        // No randomness: time and process still tell reports apart.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::uint64_t mix[2] = {static_cast<std::uint64_t>(now.tv_sec) ^
                                          static_cast<std::uint64_t>(getpid()),
                                      static_cast<std::uint64_t>(now.tv_nsec)};
        // Spreads the two numbers over the 16 bytes, lowest byte first: byte 9 is bits 8 to 15 of
        // mix[1].
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<std::uint8_t>(mix[i / 8] >> (8 * (i % 8)));
    }
    // Sets the version and variant bits of a random UUID, for the fallback too: 0xff becomes 0x4f
    // here and 0xbf in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    char uuid[layout::c_uuidLength + 1];
    FormatUuid(bytes, uuid);
    // FormatUuid writes no terminator, and the uses of `uuid` below need one.
    uuid[layout::c_uuidLength] = '\0';

    char newPath[PATH_MAX];
    char pendingPath[PATH_MAX];
    char name[layout::c_uuidLength + sizeof layout::c_reportExtension];
    SafeCopy(name, sizeof name, uuid);
    SafeCopy(name + layout::c_uuidLength, sizeof name - layout::c_uuidLength, layout::c_reportExtension);
    // The name is joined on without a separator, so both folder strings must already end in '/'. A
    // path that does not fit gives false before any file is created.
    if (!SafeCopy(newPath, sizeof newPath, config.newFolder) ||
        !SafeCopy(newPath + SafeLength(newPath), sizeof newPath - SafeLength(newPath), name) ||
        !SafeCopy(pendingPath, sizeof pendingPath, config.pendingFolder) ||
        !SafeCopy(pendingPath + SafeLength(pendingPath), sizeof pendingPath - SafeLength(pendingPath), name))
        return false;

    // O_EXCL refuses a name that already exists, O_NOFOLLOW a symbolic link in its place, and 0600
    // keeps the report private to the user.
    const int fd = open(newPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    {
        // The inner scope matters: the destructor flushes the last buffered text, which must
        // happen before the descriptor is closed.
        SafeWriter out(fd);
        WriteReportBody(out, uuid, config, crash, g_maps);
    }
    close(fd);
    // The rename is a single step within one file system, so a reader of the pending folder does
    // not meet a report that is still being written.
    return rename(newPath, pendingPath) == 0;
}

} // namespace internal
} // namespace crashpad

/*
 * Reads the process's own memory map and its modules' ELF headers without allocating, so that it
 * can run inside a signal handler. Read feeds /proc/self/maps line by line to AddLine, which
 * groups the mappings of one file into a module, and then ReadModuleHeaders fills in each module's
 * load bias and build identifier. Module memory is read through SafeReadMemory, which asks the
 * kernel first and, once refused, copies directly where the map allows it. That fallback uses the
 * map registered by the latest Read, so this object must outlive later calls.
 */
#include "process_maps.h"

#include "async_safe.h"

#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

namespace crashpad {
namespace internal {

namespace {

// Modules of the other word size are refused, since the ElfW structures have this program's own
// layout.
constexpr unsigned char c_nativeClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;

// Direct copy for systems that forbid reading one's own memory through the kernel; only used on
// memory the map says is readable. Left out of the sanitizers, which would judge stack words.
__attribute__((no_sanitize("address", "undefined"))) void CopyDirect(std::uintptr_t address, void* out,
                                                                     std::size_t size)
{
    // The volatile access keeps the loop from being turned into a memcpy call, which a sanitizer
    // could intercept.
    const volatile unsigned char* from = reinterpret_cast<const volatile unsigned char*>(address);
    auto* to = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < size; ++i)
        to[i] = from[i];
}

// Set once the kernel refused a read of our own memory; then the map decides.
bool g_directReads = false;
const CProcessMaps* g_readableMap = nullptr;

// Reads lower-case digits and leaves `p` at the first other character; false when there was no
// digit at all. "1a-" gives 1 * 16 + 10 = 26 with `p` at the dash.
bool ParseHex(const char*& p, const char* end, std::uint64_t& value)
{
    value = 0;
    const char* start = p;
    for (; p < end; ++p) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return p != start;
}

void SkipSpaces(const char*& p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
}

// Eats the spaces after the field too, so `p` ends at the start of the next field, or at `end`.
void SkipField(const char*& p, const char* end)
{
    while (p < end && *p != ' ')
        ++p;
    SkipSpaces(p, end);
}

} // namespace

bool SafeReadMemory(std::uintptr_t address, void* out, std::size_t size)
{
    if (size == 0)
        return true;
    // A range that wraps around would make the loop below end at once and approve it.
    if (address + size < address)
        return false;
    if (!g_directReads) {
        iovec local{out, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n == static_cast<ssize_t>(size))
            return true;
        // A short count or an error such as EFAULT means that part of the range cannot be read.
        // Only a missing or forbidden system call switches to direct reads, and the switch then
        // stays on.
        if (n >= 0 || (errno != ENOSYS && errno != EPERM))
            return false;
        g_directReads = true;
    }
    if (g_readableMap == nullptr)
        return false;
    // Every byte must lie in readable mappings.
    std::uintptr_t at = address;
    while (at < address + size) {
        const SMapping* mapping = g_readableMap->Find(at);
        if (mapping == nullptr || !mapping->readable)
            return false;
        // Going on from the end lets a range span adjacent mappings, while a gap between them
        // makes the next Find fail.
        at = mapping->end;
    }
    CopyDirect(address, out, size);
    return true;
}

// A path repeated from the mapping before gets the very same pointer, which AddLine relies on when
// it compares paths by address. With the pool full the path becomes empty and the mapping counts
// as nameless.
const char* CProcessMaps::StorePath(const char* path, std::size_t length)
{
    if (length == 0)
        return "";
    // Consecutive mappings of one file share its text.
    if (m_mappingCount > 0) {
        const char* previous = m_mappings[m_mappingCount - 1].path;
        std::size_t i = 0;
        while (i < length && previous[i] == path[i])
            ++i;
        // The stored text must end here as well, or "/lib/a" would match a stored "/lib/ab".
        if (i == length && previous[i] == '\0')
            return previous;
    }
    if (m_pathPoolUsed + length + 1 > c_pathPoolSize)
        return "";
    char* stored = m_pathPool + m_pathPoolUsed;
    for (std::size_t i = 0; i < length; ++i)
        stored[i] = path[i];
    stored[length] = '\0';
    m_pathPoolUsed += length + 1;
    return stored;
}

bool CProcessMaps::AddLine(const char* line, std::size_t length)
{
    // start-end perms offset dev inode [path]
    const char* p = line;
    const char* end = line + length;
    std::uint64_t start, stop, offset;
    if (!ParseHex(p, end, start) || p == end || *p++ != '-' || !ParseHex(p, end, stop))
        return false;
    SkipSpaces(p, end);
    // The permissions, such as "r-xp", are indexed directly below.
    if (end - p < 4)
        return false;
    const bool readable = p[0] == 'r';
    const bool executable = p[2] == 'x';
    SkipField(p, end);
    if (!ParseHex(p, end, offset))
        return false;
    SkipSpaces(p, end);
    SkipField(p, end); // device
    SkipField(p, end); // inode
    if (m_mappingCount == c_maxMappings)
        return false;
    SMapping& mapping = m_mappings[m_mappingCount];
    mapping.start = static_cast<std::uintptr_t>(start);
    mapping.end = static_cast<std::uintptr_t>(stop);
    mapping.readable = readable;
    mapping.executable = executable;
    // All that is left of the line is the path, so one with spaces in it stays whole.
    mapping.path = StorePath(p, static_cast<std::size_t>(end - p));
    mapping.module = -1;

    // A file's first mapping starts a module; the following ones of the same file belong to it.
    if (mapping.path[0] == '/') {
        if (offset == 0 && m_moduleCount < c_maxModules) {
            SModule& module = m_modules[m_moduleCount];
            module = SModule();
            module.start = mapping.start;
            module.end = mapping.end;
            // Provisional: ReadModuleHeaders replaces it when the program headers can be read.
            module.bias = mapping.start;
            module.path = mapping.path;
            mapping.module = static_cast<int>(m_moduleCount++);
        } else if (m_moduleCount > 0 && m_modules[m_moduleCount - 1].path == mapping.path) {
            // With 1000-2000 at offset 0 followed by 2000-5000 at offset 1000 of the same file,
            // the module grows to 1000-5000.
            m_modules[m_moduleCount - 1].end = mapping.end;
            mapping.module = static_cast<int>(m_moduleCount - 1);
        }
    }
    ++m_mappingCount;
    return true;
}

// An early return leaves the module listed, without a build identifier.
void CProcessMaps::ReadModuleHeaders(SModule& module)
{
    ElfW(Ehdr) header;
    if (!SafeReadMemory(module.start, &header, sizeof header))
        return;
    if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
        header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
        header.e_ident[EI_CLASS] != c_nativeClass || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum > 256)
        return;
    static ElfW(Phdr) headers[256]; // only the crashing thread gets here
    if (!SafeReadMemory(module.start + header.e_phoff, headers, header.e_phnum * sizeof(ElfW(Phdr))))
        return;
    // The first loadable segment holds file offset 0 at the module's first mapping.
    bool haveBias = false;
    for (std::size_t i = 0; i < header.e_phnum && !haveBias; ++i) {
        if (headers[i].p_type == PT_LOAD) {
            // A start of 0x400000 with p_vaddr 0x400000 and p_offset 0 gives a bias of 0, as for a
            // program linked to a fixed address; with p_vaddr 0 the bias is the start itself.
            module.bias =
                module.start - static_cast<std::uintptr_t>(headers[i].p_vaddr - headers[i].p_offset);
            haveBias = true;
        }
    }
    if (!haveBias)
        return;
    for (std::size_t i = 0; i < header.e_phnum && module.buildIdSize == 0; ++i) {
        if (headers[i].p_type != PT_NOTE)
            continue;
        unsigned char notes[1024];
        // Only the first 1024 bytes of a note segment are searched.
        std::size_t size = headers[i].p_memsz < sizeof notes ? headers[i].p_memsz : sizeof notes;
        if (!SafeReadMemory(module.bias + headers[i].p_vaddr, notes, size))
            continue;
        std::size_t at = 0;
        while (at + sizeof(ElfW(Nhdr)) <= size) {
            ElfW(Nhdr) note;
            for (std::size_t k = 0; k < sizeof note; ++k)
                reinterpret_cast<unsigned char*>(&note)[k] = notes[at + k];
            const std::size_t name = at + sizeof note;
            // Name and descriptor are each padded to 4 bytes. A note at 0 with a 12-byte header, a
            // 4-byte name and a 20-byte identifier has its name at 12, its descriptor at 16 and
            // the next note at 36.
            const std::size_t desc = name + ((note.n_namesz + 3) & ~std::size_t(3));
            const std::size_t next = desc + ((note.n_descsz + 3) & ~std::size_t(3));
            // A note that reaches past the bytes read ends the walk, and so does one that would
            // not move it forward.
            if (next > size || next <= at)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && notes[name] == 'G' &&
                notes[name + 1] == 'N' && notes[name + 2] == 'U' && note.n_descsz <= sizeof module.buildId) {
                for (std::size_t k = 0; k < note.n_descsz; ++k)
                    module.buildId[k] = notes[desc + k];
                module.buildIdSize = note.n_descsz;
                break;
            }
            at = next;
        }
    }
}

bool CProcessMaps::Read()
{
    m_mappingCount = 0;
    m_moduleCount = 0;
    m_pathPoolUsed = 0;
    g_readableMap = this;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Static, so it takes no room on the signal handler's stack, but two calls of Read must not
    // overlap.
    static char line[8192];
    std::size_t used = 0;
    bool overlong = false;
    char chunk[2048];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                // A line that AddLine refuses is left out and reading goes on. An overlong line is
                // dropped whole rather than stored with a cut path.
                if (!overlong)
                    AddLine(line, used);
                used = 0;
                overlong = false;
            } else if (used < sizeof line) {
                line[used++] = chunk[i];
            } else {
                overlong = true;
            }
        }
    }
    close(fd);
    // The headers wait until the whole map is stored, because a direct read is checked against it.
    for (std::size_t i = 0; i < m_moduleCount; ++i)
        ReadModuleHeaders(m_modules[i]);
    return m_mappingCount > 0;
}

const SMapping* CProcessMaps::Find(std::uintptr_t address) const
{
    // The kernel lists mappings in address order.
    std::size_t low = 0;
    // `end` is the first address past a mapping, so an address equal to it belongs to the next
    // one, if that is adjacent.
    std::size_t high = m_mappingCount;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (address < m_mappings[mid].start)
            high = mid;
        else if (address >= m_mappings[mid].end)
            low = mid + 1;
        else
            return &m_mappings[mid];
    }
    return nullptr;
}

// Addresses in a module's data give null too, not just those outside the modules.
const SModule* CProcessMaps::CodeModule(std::uintptr_t address) const
{
    const SMapping* mapping = Find(address);
    if (mapping == nullptr || !mapping->executable || mapping->module < 0)
        return nullptr;
    return &m_modules[mapping->module];
}

} // namespace internal
} // namespace crashpad

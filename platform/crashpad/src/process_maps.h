#pragma once

// The crashing process's own memory map and loaded modules, read inside a signal handler into
// storage reserved in advance.

#include <cstddef>
#include <cstdint>

namespace crashpad {
namespace internal {

// Copies `size` bytes at `address` of this process into `out`; false (and nothing copied for
// sure) when any of it is not mapped readable. Never faults.
bool SafeReadMemory(std::uintptr_t address, void* out, std::size_t size);

struct SModule
{
    std::uintptr_t start = 0; // first mapping
    std::uintptr_t end = 0;   // end of the last mapping of the same file
    std::uintptr_t bias = 0;  // what is added to the file's addresses (offsets print as addr - bias)
    const char* path = nullptr;
    std::uint8_t buildId[32] = {};
    std::size_t buildIdSize = 0;
};

struct SMapping
{
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool readable = false;
    bool executable = false;
    const char* path = nullptr; // empty for anonymous memory
    int module = -1;            // index into the modules, -1 for none
};

class CProcessMaps
{
public:
    // Reads /proc/self/maps and the ELF headers of the modules; false when nothing could be read.
    bool Read();

    std::size_t MappingCount() const { return m_mappingCount; }
    const SMapping& Mapping(std::size_t i) const { return m_mappings[i]; }
    std::size_t ModuleCount() const { return m_moduleCount; }
    const SModule& Module(std::size_t i) const { return m_modules[i]; }

    // The mapping that holds `address`, or null.
    const SMapping* Find(std::uintptr_t address) const;
    // The module whose executable code holds `address`, or null.
    const SModule* CodeModule(std::uintptr_t address) const;

private:
    static constexpr std::size_t c_maxMappings = 4096;
    static constexpr std::size_t c_maxModules = 1024;
    static constexpr std::size_t c_pathPoolSize = 256 * 1024;

    bool AddLine(const char* line, std::size_t length);
    const char* StorePath(const char* path, std::size_t length);
    void ReadModuleHeaders(SModule& module);

    SMapping m_mappings[c_maxMappings];
    std::size_t m_mappingCount = 0;
    SModule m_modules[c_maxModules];
    std::size_t m_moduleCount = 0;
    char m_pathPool[c_pathPoolSize];
    std::size_t m_pathPoolUsed = 0;
};

} // namespace internal
} // namespace crashpad

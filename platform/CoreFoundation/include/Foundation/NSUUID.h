// Foundation's UUID as a value: `[NSUUID UUID].UUIDString` is `NSUUID::UUID().UUIDString()`.
#pragma once

#include <CoreFoundation/CFUUID.h>

#include <string>

class NSUUID
{
public:
    // A new random (version 4) UUID.
    static NSUUID UUID();

    // "01234567-89AB-CDEF-0123-456789ABCDEF": upper case, as CFUUIDCreateString writes it.
    std::string UUIDString() const;
    const CFUUIDBytes& bytes() const { return m_Bytes; }

private:
    explicit NSUUID(const CFUUIDBytes& bytes) : m_Bytes(bytes) {}
    CFUUIDBytes m_Bytes;
};

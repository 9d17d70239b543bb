#pragma once

// The traditional PKWARE encryption of ZIP entries (the "ZipCrypto" of the application note).
// Written here because Debian's minizip reads zlib's CRC table with the wrong stride on 64-bit
// machines, so its own encrypted entries open nowhere. It is obfuscation, not protection.

#include <QByteArray>

#include <cstdint>

class CZipCrypto
{
public:
    // Keys made from the password's bytes.
    explicit CZipCrypto(const QByteArray& password);

    std::uint8_t Encrypt(std::uint8_t plain);

    // The 12-byte encryption header followed by the encrypted `data`: ten random bytes, then the
    // two high bytes of the entry's CRC-32, which readers check the password against.
    static QByteArray EncryptEntry(const QByteArray& password, std::uint32_t crc, const QByteArray& data);

private:
    std::uint8_t KeyStreamByte() const;
    void UpdateKeys(std::uint8_t plain);

    std::uint32_t m_keys[3];
};

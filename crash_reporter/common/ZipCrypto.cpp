/*
 * Encrypts the data of a ZIP entry with the format's traditional stream cipher. The password sets
 * up three keys, which then change with every plain byte, so an entry must pass through one fresh
 * CZipCrypto from start to end.
 */
#include "crash_reporter/common/ZipCrypto.h"

#include <QRandomGenerator>

#include <algorithm>

#include <zlib.h>

namespace {

std::uint32_t Crc32Byte(std::uint32_t crc, std::uint8_t byte)
{
    static const z_crc_t* const table = get_crc_table();
    return static_cast<std::uint32_t>(table[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
}

} // namespace

CZipCrypto::CZipCrypto(const QByteArray& password) : m_keys{0x12345678u, 0x23456789u, 0x34567890u}
{
    for (const char c : password)
        UpdateKeys(static_cast<std::uint8_t>(c));
}

std::uint8_t CZipCrypto::KeyStreamByte() const
{
    // Cut to 16 bits, the product cannot overflow: at most 0xFFFF * 0xFFFE.
    const std::uint32_t temp = (m_keys[2] | 2u) & 0xFFFFu;
    return static_cast<std::uint8_t>((temp * (temp ^ 1u)) >> 8);
}

void CZipCrypto::UpdateKeys(std::uint8_t plain)
{
    m_keys[0] = Crc32Byte(m_keys[0], plain);
    m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFFu)) * 134775813u + 1u;
    m_keys[2] = Crc32Byte(m_keys[2], static_cast<std::uint8_t>(m_keys[1] >> 24));
}

std::uint8_t CZipCrypto::Encrypt(std::uint8_t plain)
{
    // The key stream byte is taken before the keys take in the plain byte; decryption relies on
    // this order.
    const std::uint8_t cipher = plain ^ KeyStreamByte();
    UpdateKeys(plain);
    return cipher;
}

QByteArray CZipCrypto::EncryptEntry(const QByteArray& password, std::uint32_t crc, const QByteArray& data)
{
    QByteArray out(12 + data.size(), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    QRandomGenerator* random = QRandomGenerator::system();
    for (int i = 0; i < 10; ++i)
        bytes[i] = static_cast<std::uint8_t>(random->bounded(256));
    // The CRC's top bytes end the 12-byte header, so a reader can check the password: 0xAABBCCDD
    // gives BB, then AA.
    bytes[10] = static_cast<std::uint8_t>(crc >> 16);
    bytes[11] = static_cast<std::uint8_t>(crc >> 24);
    std::copy(data.constBegin(), data.constEnd(), out.begin() + 12);

    CZipCrypto crypto(password);
    for (int i = 0; i < out.size(); ++i)
        bytes[i] = crypto.Encrypt(bytes[i]);
    return out;
}

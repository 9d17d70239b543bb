#pragma once

// Format text with numbered placeholders: "%0%", "%1%", ... ("%%" is one percent sign).
//
//   base::LogRecord(base::CFmtTxt<>("%0%: open failed (error: %1%)").Arg(__func__).Arg(rc), logrec_error);
//
// Values fill placeholders in number order; one value fills every occurrence of its number.
// A format text that does not parse is used literally, as a whole, and every value is ignored.
// Pass outside text (names, TXT values) as a value, never as the format text.

#include <cstddef>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Assert.h"
#include "base/utils_CWLogManager.h"

namespace base {

class CParseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class CUnexpectedEndOfBuffer : public CParseError
{
public:
    using CParseError::CParseError;
};

// Reads [begin, end) as an unsigned decimal number: no sign, no blanks, leading zeros allowed.
template <class TNumber, class TIter> void ReadAsciiDecimalNumber(TIter begin, TIter end, TNumber& out)
{
    if (begin == end)
        throw CUnexpectedEndOfBuffer("number string is empty");
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(static_cast<char>(*begin)))
        throw CParseError("decimal character expected");
    TNumber value = static_cast<TNumber>(*begin - '0');
    const TNumber max = static_cast<TNumber>(~TNumber(0));
    for (++begin; begin != end; ++begin) {
        const char c = static_cast<char>(*begin);
        if (!digit(c))
            throw CParseError("decimal character expected");
        const TNumber d = static_cast<TNumber>(c - '0');
        if (value > max / 10 || value * 10 > max - d)
            throw CParseError("number represented by a string is greater than maximum value");
        value = static_cast<TNumber>(value * 10 + d);
    }
    out = value;
}

// The text a standard output stream makes of `value` (fixed notation, six decimals).
template <class TChar = char, class TTraits = std::char_traits<TChar>, class TAlloc = std::allocator<TChar>,
          class T>
std::basic_string<TChar, TTraits, TAlloc> ToString(const T& value)
{
    std::basic_ostringstream<TChar, TTraits, TAlloc> stream;
    stream.setf(std::ios_base::fixed, std::ios_base::floatfield);
    stream.precision(6);
    stream << value;
    return stream.str();
}

template <class TChar = char, class TTraits = std::char_traits<TChar>, class TAlloc = std::allocator<TChar>>
class CFmtTxt
{
public:
    using string_type = std::basic_string<TChar, TTraits, TAlloc>;

    // Placeholder numbers above this make the text literal: the table of values grows with the
    // number, so a stray "%4294967295%" must not turn into a huge allocation.
    static constexpr unsigned int kMaxPlaceholderNumber = 1023;

    explicit CFmtTxt(const TChar* format) { Init(format, TTraits::length(format)); }
    CFmtTxt(const TChar* format, size_t length) { Init(format, length); }

    // The table points into the chunk list, so a copy must point into its own list. Moving
    // keeps the list nodes and with them the positions.
    CFmtTxt(const CFmtTxt& other) : m_TxtChunks(other.m_TxtChunks)
    {
        std::vector<ChunkPos> positions;
        positions.reserve(m_TxtChunks.size());
        for (auto it = m_TxtChunks.begin(); it != m_TxtChunks.end(); ++it)
            positions.push_back(it);
        std::unordered_map<const string_type*, size_t> indexOf;
        size_t i = 0;
        for (const string_type& chunk : other.m_TxtChunks)
            indexOf[&chunk] = i++;
        for (const auto& entry : other.m_ArgChunkTable) {
            m_ArgChunkTable.emplace_back();
            for (const ChunkPos pos : entry)
                m_ArgChunkTable.back().push_back(positions[indexOf.at(&*pos)]);
        }
    }
    CFmtTxt(CFmtTxt&&) noexcept = default;
    CFmtTxt& operator=(CFmtTxt other) noexcept
    {
        m_TxtChunks.swap(other.m_TxtChunks);
        m_ArgChunkTable.swap(other.m_ArgChunkTable);
        return *this;
    }

    // Fills the next placeholder number with `length` characters of `text`.
    CFmtTxt& Arg(const TChar* text, size_t length)
    {
        if (m_ArgChunkTable.empty())
            return *this; // more values than placeholder numbers: ignored
        for (const ChunkPos chunk : m_ArgChunkTable.front()) {
            // Merge the placeholder's chunk into the one in front of it. Other positions stay
            // valid because list nodes never move.
            string_type& previous = *std::prev(chunk);
            previous.append(text, length);
            previous.append(*chunk);
            m_TxtChunks.erase(chunk);
        }
        m_ArgChunkTable.pop_front();
        return *this;
    }

    template <class T> CFmtTxt& Arg(const T& value)
    {
        const string_type text = ToString<TChar, TTraits, TAlloc>(value);
        return Arg(text.data(), text.size());
    }

    // The finished text. Every placeholder number must have had its value.
    const string_type& Str() const
    {
        PYXA_ASSERT(m_TxtChunks.size() == 1 && m_ArgChunkTable.empty());
        return m_TxtChunks.front();
    }

    // Appends the literal text from `begin` up to the next placeholder to `chunk` and returns
    // where that placeholder's number begins, or `end`.
    static const TChar* ParseToNextArg(const TChar* begin, const TChar* end, string_type& chunk)
    {
        const TChar percent = static_cast<TChar>('%');
        for (;;) {
            const TChar* p = begin;
            while (p != end && !TTraits::eq(*p, percent))
                ++p;
            chunk.append(begin, p);
            if (p == end)
                return end;
            if (p + 1 == end)
                throw CParseError("end of format string after '%'");
            if (TTraits::eq(p[1], percent)) {
                chunk.push_back(percent);
                begin = p + 2;
                continue;
            }
            return p + 1;
        }
    }

private:
    using ChunkList =
        std::list<string_type, typename std::allocator_traits<TAlloc>::template rebind_alloc<string_type>>;
    using ChunkPos = typename ChunkList::iterator;

    void Init(const TChar* format, size_t length)
    {
        try {
            Parse(format, format + length);
        } catch (const CParseError&) {
            m_ArgChunkTable.clear();
            m_TxtChunks.clear();
            m_TxtChunks.emplace_back(format, length);
        }
    }

    void Parse(const TChar* pos, const TChar* end)
    {
        const TChar percent = static_cast<TChar>('%');
        m_TxtChunks.emplace_back();
        for (;;) {
            pos = ParseToNextArg(pos, end, m_TxtChunks.back());
            if (pos == end)
                return;
            const TChar* close = pos;
            while (close != end && !TTraits::eq(*close, percent))
                ++close;
            if (close == end)
                throw CParseError("closing '%' expected in format string");
            unsigned int number = 0;
            ReadAsciiDecimalNumber(pos, close, number);
            if (number > kMaxPlaceholderNumber)
                throw CParseError("placeholder number too large");
            if (m_ArgChunkTable.size() <= number)
                m_ArgChunkTable.resize(number + 1);
            m_TxtChunks.emplace_back();
            m_ArgChunkTable[number].push_back(std::prev(m_TxtChunks.end()));
            pos = close + 1;
        }
    }

    ChunkList m_TxtChunks;
    std::deque<std::list<ChunkPos>> m_ArgChunkTable;
};

// Logs a finished text (see Str) at `level`.
template <class TChar, class TTraits, class TAlloc>
void LogRecord(const CFmtTxt<TChar, TTraits, TAlloc>& text, logrec level)
{
    const auto& str = text.Str();
    strnlog(level, str.data(), static_cast<unsigned long>(str.size()));
}

// The same with the level first, as some callers write it.
template <class TChar, class TTraits, class TAlloc>
void LogRecord(logrec level, const CFmtTxt<TChar, TTraits, TAlloc>& text)
{
    LogRecord(text, level);
}

} // namespace base

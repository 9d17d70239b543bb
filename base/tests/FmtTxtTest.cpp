/*
 * Tests the numbered-placeholder formatter and the decimal reader. A format is given first, then
 * the values in order: the first Arg fills %0%, the second %1%, wherever they stand in the text,
 * and Str gives the result. A doubled percent sign gives a single one. A format that cannot be
 * parsed comes back unchanged, whatever values follow.
 */
#include "base/FmtTxt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FmtCase
{
    const char* format;
    std::vector<std::string> values;
    std::string expected;
};

std::string Fill(const FmtCase& c)
{
    base::CFmtTxt<> text(c.format);
    for (const auto& v : c.values)
        text.Arg(v.data(), v.size());
    return text.Str();
}

TEST(FmtTxt, FillsPlaceholdersByNumber)
{
    // "%%%0%%%" is read from the left as %%, %0%, %%, which gives %x%. Values without a
    // placeholder are ignored, and 1023 is the highest number accepted.
    const FmtCase cases[] = {
        {"", {}, ""},
        {"plain text", {}, "plain text"},
        {"100%%", {}, "100%"},
        {"%%%0%%%", {"x"}, "%x%"},
        {"%1% and %0%", {"a", "b"}, "b and a"},
        {"%0%%0%", {"x"}, "xx"},
        {"[%0%] %0%", {"f"}, "[f] f"},
        {"%0%", {"a", "b"}, "a"},
        {"%1%", {"unused", "b"}, "b"},
        {"%2%-%0%-%1%", {"a", "b", "c"}, "c-a-b"},
        {"%007%", {"0", "1", "2", "3", "4", "5", "6", "seven"}, "seven"},
        {"%0%: could not open (error: %1%)", {"Open", "-5"}, "Open: could not open (error: -5)"},
        {"%1023%", std::vector<std::string>(1024, "z"), "z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fill(c), c.expected) << "format: " << c.format;
}

TEST(FmtTxt, UnparsableFormatIsKeptWholeAndValuesIgnored)
{
    // "%%0%" reads as an escaped percent sign, a 0 and a lone percent sign, so it fails. In
    // "a%%b%0" the valid %% is not reduced either, because the end fails.
    const char* const formats[] = {
        "abc%",
        "%x%",
        "a%%b%0",
        "%%%",
        "%%0%",
        "%-1%",
        "% 1%",
        "%4294967296%",
        "%99999999999999999999%",
        // Numbers the table would have to grow to are refused as well.
        "%4294967295%",
        "%1024%",
        "%0% and %100000%",
    };
    for (const char* format : formats) {
        base::CFmtTxt<> text(format);
        text.Arg("ignored", 7).Arg(42);
        EXPECT_EQ(text.Str(), format);
    }
}

TEST(FmtTxt, ValuesKeepEmbeddedZerosAndFormatLengthIsHonoured)
{
    const char value[] = {'a', '\0', 'b'};
    // Length 5 takes in "<%0%>" and leaves out the tail.
    base::CFmtTxt<> text("<%0%>tail", 5);
    EXPECT_EQ(text.Arg(value, 3).Str(), std::string("<a\0b>", 5));
}

TEST(FmtTxt, CopiesAndMovesFillIndependently)
{
    const base::CFmtTxt<> pattern("%1%-%0%-%1%");
    base::CFmtTxt<> first(pattern);
    base::CFmtTxt<> second = pattern;
    first.Arg("a", 1).Arg("b", 1);
    second.Arg("x", 1);
    // Moved half filled: x is already the value for %0%, and the next one goes on to %1%.
    base::CFmtTxt<> moved(std::move(second));
    moved.Arg("y", 1);
    EXPECT_EQ(first.Str(), "b-a-b");
    EXPECT_EQ(moved.Str(), "y-x-y");
    base::CFmtTxt<> assigned("unused");
    assigned = pattern;
    EXPECT_EQ(assigned.Arg("1", 1).Arg("2", 1).Str(), "2-1-2");
}

TEST(FmtTxt, StreamedValues)
{
    EXPECT_EQ(base::CFmtTxt("%0% %1% %2% %3%").Arg(42).Arg(-7).Arg(2.5).Arg("text").Str(),
              "42 -7 2.500000 text");
    EXPECT_EQ(base::CFmtTxt("%0%").Arg(4294967295ul).Str(), "4294967295");
    EXPECT_EQ(base::ToString(std::string("s")), "s");
}

TEST(FmtTxt, ReadAsciiDecimalNumber)
{
    auto read = [](const std::string& s) {
        // A start value no case expects, so that a result left unset shows up.
        unsigned int n = 12345;
        base::ReadAsciiDecimalNumber(s.data(), s.data() + s.size(), n);
        return n;
    };
    EXPECT_EQ(read("0"), 0u);
    EXPECT_EQ(read("007"), 7u);
    EXPECT_EQ(read("4294967295"), 4294967295u);
    EXPECT_THROW(read(""), base::CUnexpectedEndOfBuffer);
    EXPECT_THROW(read("4294967296"), base::CParseError);
    // Would wrap to 4 in 32 bits, which looks like a plausible result.
    EXPECT_THROW(read("4294967300"), base::CParseError);
    EXPECT_THROW(read("1a"), base::CParseError);
    EXPECT_THROW(read("+1"), base::CParseError);
}

TEST(FmtTxtDeathTest, StrBeforeAllValuesStops)
{
    // EXPECT_DEATH runs the block in a child process, which has to stop at Str because %1% has no
    // value yet.
    EXPECT_DEATH(
        {
            base::CFmtTxt<> text("%0% %1%");
            text.Arg("only one", 8);
            static_cast<void>(text.Str());
        },
        "assertion failed");
}

} // namespace

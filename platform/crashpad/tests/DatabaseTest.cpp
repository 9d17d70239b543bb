/*
 * Tests identifiers and the report database against real files in temporary folders. Reports are
 * made by Touch as small files with a chosen modification time, and the tests then look at them
 * through the database interface. Several tests open the same folder twice to show that its state
 * lives on disk and not in the object.
 */
#include "client/crash_report_database.h"
#include "tools/tool_support.h"
#include "util/misc/uuid.h"

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;
using crashpad::CrashReportDatabase;
using crashpad::UUID;

namespace {

// Null when the database cannot be set up, which the tests check as a truth value.
std::unique_ptr<CrashReportDatabase> Open(const fs::path& path)
{
    return CrashReportDatabase::Initialize(
        base::FilePath(crashpad::ToolSupport::CommandLineArgumentToFilePathStringType(path.string())));
}

// The set time stands in for the age of a report, so the order can be tested without waiting
// between files.
void Touch(const fs::path& path, std::time_t modified)
{
    std::ofstream(path) << "report\n";
    utimbuf times{modified, modified};
    utime(path.c_str(), &times);
}

} // namespace

// Upper-case digits are accepted but printed in lower case, so both valid texts give the same
// output.
TEST(UuidTest, ParsesOnlyTheWrittenForm)
{
    struct Case
    {
        const char* text;
        bool valid;
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},   {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233-4455-6677-8899-aabbccddeef", false},   // short
        {"00112233-4455-6677-8899-aabbccddeeff0", false}, // long
        {"00112233-4455-6677-8899_aabbccddeeff", false},  // separator
        {"0011223g-4455-6677-8899-aabbccddeeff", false},  // digit
        {"001122334-455-6677-8899-aabbccddeeff", false},  // group lengths
    };
    for (const Case& c : cases) {
        UUID uuid;
        // A recognizable old value: the text with the 'g' fails only at its fourth byte, and even
        // then none of the earlier bytes may have been stored.
        uuid.bytes.fill(0x5a);
        EXPECT_EQ(uuid.InitializeFromString(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(uuid.ToString(), "00112233-4455-6677-8899-aabbccddeeff");
        } else {
            EXPECT_EQ(uuid.bytes[0], 0x5a) << "a refused text leaves the value alone: " << c.text;
        }
    }
}

TEST(UuidTest, NewOnesAreRandomVersionFour)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        UUID uuid;
        ASSERT_TRUE(uuid.InitializeWithNew());
        const std::string text = uuid.ToString();
        // Position 14 is 8 + 1 + 4 + 1, the first digit of the third group, which holds the
        // version. Position 19 starts the fourth group, whose first digit holds the variant.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        UUID back;
        ASSERT_TRUE(back.InitializeFromString(text));
        EXPECT_EQ(back, uuid);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(CrashReportDatabaseTest, InitializeMakesTheFolderAndItsSubFolders)
{
    const test_support::TempFolder folder("crashpad-test");
    const fs::path temp = folder.Path();
    // Neither "data" nor the folder below it exists yet, so the parents have to be created too.
    const fs::path root = temp / "data" / "com.example.app";
    ASSERT_TRUE(Open(root));
    for (const char* sub : {"new", "pending", "completed"})
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    // Private to the user: reports hold memory contents.
    struct stat st;
    ASSERT_EQ(stat((root / "pending").c_str(), &st), 0);
    // The mask 0077 picks out the permission bits of the group and of others.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Opening again keeps what is there.
    Touch(root / "pending" / "00112233-4455-6677-8899-aabbccddeeff.dmp", 1000);
    auto again = Open(root);
    ASSERT_TRUE(again);
    std::vector<CrashReportDatabase::Report> reports;
    EXPECT_EQ(again->GetPendingReports(&reports), CrashReportDatabase::kNoError);
    EXPECT_EQ(reports.size(), 1u);
}

TEST(CrashReportDatabaseTest, InitializeFailsWhereNoFolderCanBeMade)
{
    const test_support::TempFolder folder("crashpad-test");
    const fs::path temp = folder.Path();
    // A regular file stands where a folder is needed, first as the parent and then as the database
    // itself.
    std::ofstream(temp / "file") << "x";
    EXPECT_FALSE(Open(temp / "file" / "db"));
    EXPECT_FALSE(Open(temp / "file"));
    EXPECT_FALSE(Open(""));
}

TEST(CrashReportDatabaseTest, PendingReportsAreTheIdentifierNamedDumpsOldestFirst)
{
    const test_support::TempFolder folder("crashpad-test");
    const fs::path temp = folder.Path();
    auto db = Open(temp);
    ASSERT_TRUE(db);
    const fs::path pending = temp / "pending";
    // Created in an order that fits neither the names nor the times, so the expected result cannot
    // come from creation order. The two files of time 2000 tie and are expected by identifier, a
    // before c, with b at 3000 last.
    Touch(pending / "bbbbbbbb-0000-4000-8000-000000000002.dmp", 3000);
    Touch(pending / "aaaaaaaa-0000-4000-8000-000000000001.dmp", 2000);
    Touch(pending / "cccccccc-0000-4000-8000-000000000003.dmp", 2000);
    // Not reports: what a send leaves beside them, a wrong name, a folder.
    for (const char* other : {"webcam.log", "webcam_driver.log", "dumps.zip", "crash.dmp",
                              "aaaaaaaa-0000-4000-8000-000000000001.dmp.tmp", ".hidden.dmp"})
        Touch(pending / other, 1000);
    // A valid report name does not help a folder, nor a file that is still in "new".
    fs::create_directory(pending / "dddddddd-0000-4000-8000-000000000004.dmp");
    Touch(temp / "new" / "eeeeeeee-0000-4000-8000-000000000005.dmp", 1000);

    std::vector<CrashReportDatabase::Report> reports;
    ASSERT_EQ(db->GetPendingReports(&reports), CrashReportDatabase::kNoError);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].uuid.ToString(), "aaaaaaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(reports[1].uuid.ToString(), "cccccccc-0000-4000-8000-000000000003");
    EXPECT_EQ(reports[2].uuid.ToString(), "bbbbbbbb-0000-4000-8000-000000000002");
    EXPECT_EQ(reports[2].creation_time, 3000);
    EXPECT_EQ(reports[0].file_path.value(), (pending / "aaaaaaaa-0000-4000-8000-000000000001.dmp").string());
}

TEST(CrashReportDatabaseTest, DeleteReportRemovesItOnce)
{
    const test_support::TempFolder folder("crashpad-test");
    const fs::path temp = folder.Path();
    auto db = Open(temp);
    ASSERT_TRUE(db);
    const fs::path report = temp / "pending" / "aaaaaaaa-0000-4000-8000-000000000001.dmp";
    Touch(report, 1000);
    std::vector<CrashReportDatabase::Report> reports;
    db->GetPendingReports(&reports);
    ASSERT_EQ(reports.size(), 1u);

    EXPECT_EQ(db->DeleteReport(reports[0].uuid), CrashReportDatabase::kNoError);
    EXPECT_FALSE(fs::exists(report));
    // The second attempt must say that the report is missing rather than succeed again.
    EXPECT_EQ(db->DeleteReport(reports[0].uuid), CrashReportDatabase::kReportNotFound);
    // The vector still holds the deleted report, so the call has to replace its contents and not
    // append to them.
    db->GetPendingReports(&reports);
    EXPECT_TRUE(reports.empty());
}

TEST(CrashReportDatabaseTest, UploadsAreOffUntilSwitchedOn)
{
    const test_support::TempFolder folder("crashpad-test");
    const fs::path temp = folder.Path();
    auto db = Open(temp);
    ASSERT_TRUE(db);
    // Starts as true so that the false below must have been written by the call.
    bool enabled = true;
    EXPECT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
    EXPECT_FALSE(enabled);
    ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(true));
    // A second database object on the same folder shows that the choice was saved. The temporary
    // it comes from lives until the end of the statement, long enough for the settings to be used.
    EXPECT_TRUE(Open(temp)->GetSettings()->GetUploadsEnabled(&enabled));
    EXPECT_TRUE(enabled);
    ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(false));
    EXPECT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
    EXPECT_FALSE(enabled);
}

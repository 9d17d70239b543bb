/*
 * Checks how incoming messages are identified: the command member of the JSON text is looked up in
 * a name table, and its position there is the message code. Result codes start at 25, and
 * subtracting 25 gives the matching entry in the command table. Parsing failures and unknown names
 * both return the code 40, with an error text to tell them apart. Two further properties are
 * covered: reading a value of the wrong type throws, and passwords are masked in text.
 */
#include "control/Messages.h"

#include <gtest/gtest.h>

#include <string>

using namespace cameraman;

TEST(Messages, NameTablesFollowTheCodes)
{
    EXPECT_EQ(g_messageNames[0], "camera_error_notification");
    EXPECT_EQ(g_messageNames[24], "other_clients_disconnected_notification");
    // Every result is its command's name with "_result", except the two unnamed commands.
    for (unsigned code = 25; code <= 37; ++code)
        EXPECT_EQ(std::string(g_messageNames[code]), std::string(g_commandNames[code - 25]) + "_result")
            << code;
    // Code 38 pairs with command 13, whose name is empty, so it falls outside the pattern checked
    // by the loop.
    EXPECT_EQ(g_messageNames[38], "set_crop_result");
    EXPECT_EQ(g_messageNames[39], "");
    EXPECT_EQ(g_commandNames[13], "");
    EXPECT_EQ(g_commandNames[14], "");
}

TEST(Messages, BaseCommandName)
{
    EXPECT_EQ(BaseCommandName(25), "authorize");
    EXPECT_EQ(BaseCommandName(35), "stop_composite_session");
    EXPECT_EQ(BaseCommandName(36), "disconnect_other_clients");
    EXPECT_EQ(BaseCommandName(38), "");
    // Codes are unsigned, so 24 - 25 wraps to a huge number; the lower bound must be enforced for
    // this to give an empty name and not a wild index.
    EXPECT_EQ(BaseCommandName(24), "");
    EXPECT_EQ(BaseCommandName(40), "");
    EXPECT_EQ(BaseCommandName(~0u), "");
}

TEST(Messages, GetJsonCommanCode)
{
    const std::string missing = "Incorrect json: field \"command\" is missing.";
    // An empty command succeeds with code 39 because that table entry is itself an empty string.
    // Names are matched with case, and a number or a root that is not an object counts as a
    // missing command. In the parse errors the number is the character offset: the stray x stands
    // at offset 26 of a 27-character text.
    struct Case
    {
        const char* text;
        bool ok;
        unsigned code;
        std::string error;
    } cases[] = {
        {R"({"command":"ping_result","result":true})", true, 28, ""},
        {R"({"command":"settings_updated_notification"})", true, 3, ""},
        {R"({"command":"set_crop_result"})", true, 38, ""},
        {R"({"command":""})", true, 39, ""},
        {R"({"command":"PING_RESULT"})", false, 40, missing},
        {R"({"command":"no_such_message"})", false, 40, missing},
        {R"({})", false, 40, missing},
        {R"({"command":5})", false, 40, missing},
        {R"(["command","ping_result"])", false, 40, missing},
        {R"("ping_result")", false, 40, missing},
        {"not json", false, 40, "[GetJsonCommanCode]: JSON parse error: Invalid value.% (1%)\nnot json%"},
        {"", false, 40, "[GetJsonCommanCode]: JSON parse error: The document is empty.% (0%)\n%"},
        {R"({"command":"ping_result"} x)", false, 40,
         "[GetJsonCommanCode]: JSON parse error: The document root must not be followed by other values.% "
         "(26%)\n"
         "{\"command\":\"ping_result\"} x%"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        rapidjson::Document doc;
        // The odd starting values show that both outputs are overwritten on each call, so an old
        // error text does not survive a success.
        unsigned code = 7;
        std::string error = "stale";
        EXPECT_EQ(GetJsonCommanCode(tc.text, doc, code, error), tc.ok);
        EXPECT_EQ(code, tc.code);
        EXPECT_EQ(error, tc.error);
    }
}

TEST(Messages, DeepNestingIsParsedWithoutRecursion)
{
    // A parser that called itself for each bracket could run out of stack at this depth. The text
    // is valid JSON, so the error is about the missing command and not about parsing.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    rapidjson::Document doc;
    unsigned code = 0;
    std::string error;
    EXPECT_FALSE(GetJsonCommanCode(deep.c_str(), doc, code, error));
    EXPECT_EQ(error, "Incorrect json: field \"command\" is missing.");
}

TEST(Messages, WrongTypeReadThrowsInsteadOfAborting)
{
    rapidjson::Document doc;
    unsigned code = 0;
    std::string error;
    // The wrongly typed error_code does not stop the message from being accepted, as only the
    // command is examined here. Later reads of other members therefore have to be ready for the
    // exception.
    ASSERT_TRUE(GetJsonCommanCode(R"({"command":"ping_result","error_code":"x"})", doc, code, error));
    EXPECT_THROW(doc["error_code"].GetInt(), CJsonAssertion);
    EXPECT_THROW(doc["no_such_member"].GetBool(), CJsonAssertion);
}

TEST(Messages, RedactSecretsHidesPasswordValues)
{
    // The escaped quote must not end the value early, or the rest of the password would stay
    // visible. The word password as a value is left alone, while a key that merely ends in it is
    // masked. Numbers are replaced by a quoted mask, and an unterminated value is masked to the
    // end of the text, so the input need not be valid JSON.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"command":"authorize","password":"s3cr\"et","client_id":"c"})",
         R"({"command":"authorize","password":"***","client_id":"c"})"},
        {R"({"a":{"new_password" : "x"},"b":"password"})",
         R"({"a":{"new_password" : "***"},"b":"password"})"},
        {R"({"password":1234,"x":1})", R"({"password":"***","x":1})"},
        {R"({"password":"unterminated)", R"({"password":"***")"},
        {R"({"command":"ping"})", R"({"command":"ping"})"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(RedactSecrets(tc.in), tc.out) << tc.in;
}

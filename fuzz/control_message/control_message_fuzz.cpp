// A received control message: name lookup, then the status fields of a result read the way the
// reply worker reads them, with RapidJSON's assertions turned into exceptions.
#include "control/Messages.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document doc;
    unsigned code = 0;
    std::string error;
    if (!cameraman::GetJsonCommanCode(text.c_str(), doc, code, error))
        return 0;
    try {
        if (code >= cameraman::c_firstCommandCode) {
            const bool ok = doc["result"].GetBool();
            const int errorCode = doc["error_code"].GetInt();
            const std::string description = doc["error_description"].GetString();
            (void)ok, (void)errorCode, (void)description;
        }
        (void)cameraman::RedactSecrets(text);
    } catch (const cameraman::CJsonAssertion&) {
    }
    return 0;
}

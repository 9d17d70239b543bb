/*
 * Writes the JSON text that asks a camera for three identity names, and reads single string
 * members from its parsed reply.
 */
#include "FamilyIdentity.h"

#include "control/Messages.h"

namespace cameraman {

std::string IdentityRequest(const char* id, const char* name, const char* version)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(g_commandKey.data(), rapidjson::SizeType(g_commandKey.size()));
    writer.String("get_settings");
    writer.Key("settings");
    writer.StartArray();
    writer.String(id);
    writer.String(name);
    writer.String(version);
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

QString StringMember(const rapidjson::Document& reply, const char* key, SCameraAnswer& answer, bool required)
{
    const auto member = reply.FindMember(key);
    // A member of another type counts as missing: a number under the key gives an empty string
    // and, when required, fails the answer. The success flag is only ever cleared here.
    if (member != reply.MemberEnd() && member->value.IsString())
        return QString::fromUtf8(member->value.GetString(), int(member->value.GetStringLength()));
    if (required)
        answer.success = false;
    return QString();
}

} // namespace cameraman

#pragma once

// Text from outside is parsed through these. jsoncpp throws, rather than
// failing the parse, for text nested deeper than its limit (1000 levels);
// text someone sent must fail like any other bad JSON, not end the process.

#include <json/json.h>

#include <memory>
#include <string>

// Json::Reader::parse of Text; false (Out null) where it would throw.
inline bool ParseJson(const std::string& Text, Json::Value& Out)
{
    try {
        Json::Reader Reader;
        if (Reader.parse(Text, Out, true))
            return true;
    } catch (const Json::Exception&) {
    }
    Out = Json::Value();
    return false;
}

// The same with a Json::CharReaderBuilder's default settings, of [Begin, End).
inline bool ParseJson(const char* Begin, const char* End, Json::Value& Out)
{
    try {
        const std::unique_ptr<Json::CharReader> Reader(Json::CharReaderBuilder().newCharReader());
        if (Reader->parse(Begin, End, &Out, nullptr))
            return true;
    } catch (const Json::Exception&) {
    }
    Out = Json::Value();
    return false;
}

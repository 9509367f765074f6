#pragma once

#include <memory>
#include <string>

#include "HealthyServer.h"
#include "json/json.h"

// One member of the current health status document as text ("true" and
// "false" for flags); "unparsable" when the document is not a JSON object.
inline std::string HealthMember(const char* Name)
{
    Json::Value Doc;
    std::string Errors;
    Json::CharReaderBuilder Builder;
    const std::string Text = healthy_status_json();
    std::unique_ptr<Json::CharReader> Reader(Builder.newCharReader());
    if (!Reader->parse(Text.data(), Text.data() + Text.size(), &Doc, &Errors) || !Doc.isObject())
        return "unparsable";
    const Json::Value& Member = Doc[Name];
    if (Member.isBool())
        return Member.asBool() ? "true" : "false";
    return Member.isConvertibleTo(Json::stringValue) ? Member.asString() : "not text";
}

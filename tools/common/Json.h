#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qomod_tools {

// A small JSON value for the tools' own files (stats, scores).
struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<JsonValue> a;
    std::map<std::string, JsonValue> o;

    const JsonValue *Get(const std::string &key) const
    {
        auto it = o.find(key);
        return (kind == Object && it != o.end()) ? &it->second : nullptr;
    }
};

// Parses text; false with error (and the byte offset) on malformed input.
// Nesting deeper than 64 levels is refused.
bool ParseJson(const std::string &text, JsonValue &out, std::string &error);

} // namespace qomod_tools

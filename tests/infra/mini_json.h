/*
 * Parses JSON by recursive descent into a tree of Json nodes, where type says which of the other
 * fields holds the value. Parse resets the shared cursor mPos and calls Value, which picks a
 * branch from the first character and calls itself for nested values, so nesting depth is also
 * call depth. The helpers read at mPos and move it past what they take. A false result goes
 * straight up to Parse and leaves the tree partly filled.
 */
#pragma once

// A strict little JSON reader for checking the trace file: the whole text
// must be one JSON value, or Parse fails.

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qomod_test {

// Fields that type does not select keep their defaults. members is a vector of pairs rather than a
// map, so source order and duplicate keys both survive.
struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // Linear search that returns the first match: for {"a":1,"a":2} the key a gives 1. A node that
    // is not an object has no members and so gives null too. The pointer refers into members and
    // is good only while that vector is unchanged.
    const Json *Find(const std::string &key) const
    {
        for (const auto &m : members) {
            if (m.first == key) {
                return &m.second;
            }
        }
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string &text) : mText(text) {}

    // Needs a fresh Json. Strings and elements are appended to what out already holds, and the
    // literal false relies on boolean still having its default.
    bool Parse(Json &out)
    {
        mPos = 0;
        if (!Value(out)) {
            return false;
        }
        // Trailing whitespace is fine, but anything else leaves mPos short of the end, so "1 2"
        // fails here although Value succeeded.
        Skip();
        return mPos == mText.size();
    }

private:
    void Skip()
    {
        // isspace is undefined for negative values other than EOF, which a plain char can hold for
        // bytes from 0x80 up, hence the cast.
        while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos]))) {
            ++mPos;
        }
    }
    bool Literal(const char *word)
    {
        size_t n = std::char_traits<char>::length(word);
        // compare stops at the end of the text, so a cut-off "tru" is a plain mismatch. mPos then
        // stays put, which lets Value try the next word from the same place.
        if (mText.compare(mPos, n, word) != 0) {
            return false;
        }
        mPos += n;
        return true;
    }
    bool Str(std::string &out)
    {
        if (mPos >= mText.size() || mText[mPos] != '"') {
            return false;
        }
        ++mPos;
        while (mPos < mText.size()) {
            char c = mText[mPos++];
            if (c == '"') {
                return true;
            }
            // Raw control characters, a newline included, are refused inside a string; they have
            // to be written as escapes.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (mPos >= mText.size()) {
                return false;
            }
            char e = mText[mPos++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (mPos + 4 > mText.size()) {
                        return false;
                    }
                    for (size_t i = 0; i < 4; ++i) {
                        // All four digits are checked first because strtol by itself would also
                        // accept leading blanks or a sign.
                        if (!std::isxdigit(static_cast<unsigned char>(mText[mPos + i]))) {
                            return false;
                        }
                    }
                    long code = std::strtol(mText.substr(mPos, 4).c_str(), nullptr, 16);
                    mPos += 4;
                    out += static_cast<char>(code < 0x80 ? code : '?');
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool Num(double &out)
    {
        size_t start = mPos;
        if (mPos < mText.size() && mText[mPos] == '-') {
            ++mPos;
        }
        size_t digits = mPos;
        while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) {
            ++mPos;
        }
        // Value sends every character it does not recognise to Num, so this is also where stray
        // input ends, such as the closing bracket in [1,].
        if (mPos == digits) {
            return false;
        }
        if (mPos < mText.size() && mText[mPos] == '.') {
            ++mPos;
            size_t frac = mPos;
            while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) {
                ++mPos;
            }
            if (mPos == frac) {
                return false;
            }
        }
        out = std::strtod(mText.substr(start, mPos - start).c_str(), nullptr);
        return true;
    }
    bool Value(Json &out)
    {
        Skip();
        if (mPos >= mText.size()) {
            return false;
        }
        char c = mText[mPos];
        if (c == '{') {
            out.type = Json::Object;
            ++mPos;
            Skip();
            if (mPos < mText.size() && mText[mPos] == '}') {
                ++mPos;
                return true;
            }
            // After a comma the loop asks for another key, so {"a":1,} fails in Str; an empty
            // object has already returned above.
            for (;;) {
                Skip();
                std::string key;
                if (!Str(key)) {
                    return false;
                }
                Skip();
                if (mPos >= mText.size() || mText[mPos++] != ':') {
                    return false;
                }
                Json v;
                if (!Value(v)) {
                    return false;
                }
                out.members.emplace_back(std::move(key), std::move(v));
                Skip();
                if (mPos >= mText.size()) {
                    return false;
                }
                char d = mText[mPos++];
                if (d == '}') {
                    return true;
                }
                if (d != ',') {
                    return false;
                }
            }
        }
        if (c == '[') {
            out.type = Json::Array;
            ++mPos;
            Skip();
            if (mPos < mText.size() && mText[mPos] == ']') {
                ++mPos;
                return true;
            }
            for (;;) {
                Json v;
                if (!Value(v)) {
                    return false;
                }
                out.items.push_back(std::move(v));
                Skip();
                if (mPos >= mText.size()) {
                    return false;
                }
                char d = mText[mPos++];
                if (d == ']') {
                    return true;
                }
                if (d != ',') {
                    return false;
                }
            }
        }
        if (c == '"') {
            out.type = Json::String;
            return Str(out.text);
        }
        if (Literal("true")) {
            out.type = Json::Bool;
            out.boolean = true;
            return true;
        }
        if (Literal("false")) {
            out.type = Json::Bool;
            return true;
        }
        if (Literal("null")) {
            out.type = Json::Null;
            return true;
        }
        out.type = Json::Number;
        return Num(out.number);
    }

    // A reference, not a copy: the string given to the constructor has to outlive the reader.
    const std::string &mText;
    size_t mPos = 0;
};

} // namespace qomod_test

/*
 * Parses a JSON text into a tree of values by recursive descent. Value looks at the first
 * character, picks the kind and calls itself for members and elements, while one shared byte
 * position moves forward through the text. The first failure stores a message and returns false
 * through all levels, and Parse then adds the position where reading stopped.
 */
#include "Json.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace qomod_tools {

namespace {

// Serves one text and one Parse call, since the position is never set back.
class Parser {
public:
    explicit Parser(const std::string &t) : mT(t) {}

    bool Parse(JsonValue &v, std::string &error)
    {
        if (!Value(v, 0)) {
            error = mError + " at byte " + std::to_string(mPos);
            return false;
        }
        Skip();
        if (mPos != mT.size()) {
            error = "trailing characters at byte " + std::to_string(mPos);
            return false;
        }
        return true;
    }

private:
    void Skip()
    {
        while (mPos < mT.size() && std::isspace(static_cast<unsigned char>(mT[mPos]))) {
            ++mPos;
        }
    }
    // Returns false so that a caller can record the reason and leave in one statement.
    bool Fail(const char *why)
    {
        mError = why;
        return false;
    }
    // compare() cuts the range at the end of the text, so a truncated "tru" is a mismatch and not
    // an overrun. Only the word's own letters are checked.
    bool Literal(const char *word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (mT.compare(mPos, n, word) != 0) {
            return Fail("bad literal");
        }
        mPos += n;
        return true;
    }
    // Expects the position to be on the opening quote and does not skip whitespace; callers do
    // that first.
    bool Str(std::string &out)
    {
        if (mPos >= mT.size() || mT[mPos] != '"') {
            return Fail("expected a string");
        }
        ++mPos;
        out.clear();
        while (mPos < mT.size() && mT[mPos] != '"') {
            char c = mT[mPos++];
            if (c == '\\') {
                if (mPos >= mT.size()) {
                    return Fail("bad escape");
                }
                char e = mT[mPos++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'u': {
                        if (mPos + 4 > mT.size()) {
                            return Fail("bad escape");
                        }
                        unsigned code = std::strtoul(mT.substr(mPos, 4).c_str(), nullptr, 16);
                        mPos += 4;
                        out += code < 0x80 ? static_cast<char>(code) : '?';
                        break;
                    }
                    // Covers the quote, backslash and slash, which stand for themselves. Unknown
                    // escapes are treated the same way.
                    default: out += e; break;
                }
            } else {
                out += c;
            }
        }
        if (mPos >= mT.size()) {
            return Fail("unterminated string");
        }
        ++mPos;
        return true;
    }
    // depth is the number of containers around this value, 0 for the root. The limit bounds the
    // recursion, so deeply nested input gives an error and does not exhaust the stack.
    bool Value(JsonValue &v, int depth)
    {
        if (depth > 64) {
            return Fail("nested too deeply");
        }
        Skip();
        if (mPos >= mT.size()) {
            return Fail("unexpected end");
        }
        const char c = mT[mPos];
        if (c == '{') {
            v.kind = JsonValue::Object;
            ++mPos;
            Skip();
            if (mPos < mT.size() && mT[mPos] == '}') {
                ++mPos;
                return true;
            }
            while (true) {
                Skip();
                std::string key;
                if (!Str(key)) {
                    return false;
                }
                Skip();
                if (mPos >= mT.size() || mT[mPos] != ':') {
                    return Fail("expected ':'");
                }
                ++mPos;
                // Parses straight into the map's entry, which saves copying a finished subtree.
                if (!Value(v.o[key], depth + 1)) {
                    return false;
                }
                Skip();
                if (mPos < mT.size() && mT[mPos] == ',') {
                    ++mPos;
                    // After a comma the loop demands another key, so a trailing comma as in
                    // {"a":1,} is an error.
                    continue;
                }
                if (mPos < mT.size() && mT[mPos] == '}') {
                    ++mPos;
                    return true;
                }
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Array;
            ++mPos;
            Skip();
            if (mPos < mT.size() && mT[mPos] == ']') {
                ++mPos;
                return true;
            }
            while (true) {
                v.a.emplace_back();
                // The reference to the last element stays valid during the call, because the
                // nested parse grows only that element and not this array.
                if (!Value(v.a.back(), depth + 1)) {
                    return false;
                }
                Skip();
                if (mPos < mT.size() && mT[mPos] == ',') {
                    ++mPos;
                    continue;
                }
                if (mPos < mT.size() && mT[mPos] == ']') {
                    ++mPos;
                    return true;
                }
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::String;
            return Str(v.s);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Bool;
            // The first letter settles the value, and Literal then checks the whole word.
            v.b = c == 't';
            return Literal(v.b ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Null;
            return Literal("null");
        }
        const char *begin = mT.c_str() + mPos;
        char *end = nullptr;
        v.n = std::strtod(begin, &end);
        // A number too large for a double, such as 1e999, comes back from strtod as infinity and
        // is refused here.
        if (end == begin || !std::isfinite(v.n)) {
            return Fail("bad value");
        }
        v.kind = JsonValue::Number;
        mPos += static_cast<size_t>(end - begin);
        return true;
    }

    const std::string &mT;
    size_t mPos = 0;
    std::string mError;
};

} // namespace

bool ParseJson(const std::string &text, JsonValue &out, std::string &error)
{
    // Clears members left from an earlier parse. After a failure out may hold the part read so
    // far.
    out = JsonValue{};
    return Parser(text).Parse(out, error);
}

} // namespace qomod_tools

/*
 * Reads box records from two text formats, comma-separated MOT rows and one JSON object per line,
 * into a map from 0-based frame to boxes, and measures how far two boxes overlap. Each file reader
 * loops over lines, hands a line to a parser that touches no file, and appends the result to the
 * caller's map. That map is not cleared first, so several files can be merged. The first bad line
 * ends the read with its path and line number in the error, and boxes from earlier lines stay in
 * the map.
 */
#include "Detections.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qomod_tools {

namespace {

// Accepts a cell only if the number fills it apart from blanks at the ends: "12 " passes, "12x"
// and an empty cell fail. The finite check is needed because strtod also reads "nan" and "inf".
bool ParseNumber(const std::string &s, double &v)
{
    const char *begin = s.c_str();
    while (*begin == ' ' || *begin == '\t') {
        ++begin;
    }
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v)) {
        return false;
    }
    // The carriage return is skipped because getline leaves it on the last cell of a line that
    // ends in CR LF.
    while (*end == ' ' || *end == '\t' || *end == '\r') {
        ++end;
    }
    return *end == '\0';
}

// A small JSON reader for the flat records qomod-run writes.
class JsonCursor {
public:
    explicit JsonCursor(const std::string &s) : mS(s) {}

    void Skip()
    {
        while (mPos < mS.size() && std::isspace(static_cast<unsigned char>(mS[mPos]))) {
            ++mPos;
        }
    }
    // Consumes the character only on a match. On a mismatch just whitespace has been passed, so
    // the caller can try another token from the same place.
    bool Eat(char c)
    {
        Skip();
        if (mPos < mS.size() && mS[mPos] == c) {
            ++mPos;
            return true;
        }
        return false;
    }
    bool Peek(char c)
    {
        Skip();
        return mPos < mS.size() && mS[mPos] == c;
    }
    // A backslash is dropped and the character after it is kept as it stands, so an escaped quote
    // does not end the string. The loop stops on the closing quote or at the end of input, and the
    // final Eat tells the two apart.
    bool String(std::string &out)
    {
        if (!Eat('"')) {
            return false;
        }
        out.clear();
        while (mPos < mS.size() && mS[mPos] != '"') {
            if (mS[mPos] == '\\') {
                if (++mPos >= mS.size()) {
                    return false;
                }
            }
            out.push_back(mS[mPos++]);
        }
        return Eat('"');
    }
    bool Number(double &v)
    {
        Skip();
        // c_str() is null-terminated, which stops strtod at the end of the line.
        const char *begin = mS.c_str() + mPos;
        char *end = nullptr;
        v = std::strtod(begin, &end);
        if (end == begin) {
            return false;
        }
        mPos += static_cast<size_t>(end - begin);
        return std::isfinite(v);
    }
    bool AtEnd()
    {
        Skip();
        return mPos >= mS.size();
    }

private:
    // A reference, so the string must outlive the cursor.
    const std::string &mS;
    size_t mPos = 0;
};

bool ParseObject(JsonCursor &c, Box &box, std::string &error)
{
    if (!c.Eat('{')) {
        error = "expected an object";
        return false;
    }
    double xmin = 0, ymin = 0, xmax = -1, ymax = -1;
    // One bit per required edge: 1, 2, 4 and 8 add up to 15 when all four were seen. A repeated
    // key overwrites the value and sets the same bit, so it cannot stand in for a missing edge.
    int seen = 0;
    if (!c.Peek('}')) {
        do {
            std::string key;
            double v = 0;
            if (!c.String(key) || !c.Eat(':') || !c.Number(v)) {
                error = "bad object member";
                return false;
            }
            if (key == "xmin") { xmin = v; seen |= 1; }
            else if (key == "ymin") { ymin = v; seen |= 2; }
            else if (key == "xmax") { xmax = v; seen |= 4; }
            else if (key == "ymax") { ymax = v; seen |= 8; }
            else if (key == "vx") { box.vx = v; box.hasVelocity = true; }
            else if (key == "vy") { box.vy = v; box.hasVelocity = true; }
        } while (c.Eat(','));
    }
    if (!c.Eat('}')) {
        error = "unterminated object";
        return false;
    }
    if (seen != 15) {
        error = "object without xmin, ymin, xmax and ymax";
        return false;
    }
    box.x = xmin;
    box.y = ymin;
    // Both edges belong to the box: xmin 10 and xmax 19 give a width of 10.
    box.w = xmax - xmin + 1;
    box.h = ymax - ymin + 1;
    return true;
}

} // namespace

// Needs at least six columns and reads no more than eleven; later cells are ignored whatever they
// hold. The outputs are written only after every check has passed.
bool ParseMotLine(const std::string &line, int &frame0, Box &box)
{
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) {
        cells.push_back(cell);
    }
    if (cells.size() < 6) {
        return false;
    }
    // Trailing columns that are absent keep these values, so a six-column row gets a confidence of
    // 1.
    double v[11] = {0, -1, 0, 0, 0, 0, 1, -1, -1, 0, 0};
    size_t n = std::min<size_t>(cells.size(), 11);
    for (size_t i = 0; i < n; ++i) {
        if (!ParseNumber(cells[i], v[i])) {
            return false;
        }
    }
    // Checked before the casts below, because converting a double that does not fit an int is
    // undefined. Frame numbers start at 1 here, and 1 becomes index 0.
    if (v[0] < 1 || v[0] > 1e9 || v[1] < -1e9 || v[1] > 1e9 || v[4] < 0 || v[5] < 0) {
        return false;
    }
    frame0 = static_cast<int>(v[0]) - 1;
    box = Box{};
    box.id = static_cast<int>(v[1]);
    box.x = v[2];
    box.y = v[3];
    box.w = v[4];
    box.h = v[5];
    box.conf = v[6];
    // A row of ten columns has only one of the two velocity cells, so it counts as having no
    // velocity.
    if (cells.size() >= 11) {
        box.vx = v[9];
        box.vy = v[10];
        box.hasVelocity = true;
    }
    return true;
}

bool ReadMotCsv(const std::string &path, FrameBoxes &out, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#' || line == "\r") {
            continue;
        }
        int frame0 = 0;
        Box box;
        if (!ParseMotLine(line, frame0, box)) {
            error = path + ":" + std::to_string(lineNo) + ": not a MOT CSV row";
            return false;
        }
        out[frame0].push_back(box);
    }
    return true;
}

// Outputs are reset first, so a caller can reuse them between lines. Members may come in any
// order; valid stays 0 when absent, while frame is required.
bool ParseJsonLine(const std::string &line, int &frame, int &valid, std::vector<Box> &boxes, std::string &error)
{
    JsonCursor c(line);
    boxes.clear();
    frame = -1;
    valid = 0;
    if (!c.Eat('{')) {
        error = "expected an object";
        return false;
    }
    bool haveFrame = false;
    if (!c.Peek('}')) {
        do {
            std::string key;
            if (!c.String(key) || !c.Eat(':')) {
                error = "bad member";
                return false;
            }
            if (key == "objects") {
                if (!c.Eat('[')) {
                    error = "objects is not an array";
                    return false;
                }
                if (!c.Peek(']')) {
                    do {
                        Box b;
                        if (!ParseObject(c, b, error)) {
                            return false;
                        }
                        boxes.push_back(b);
                    } while (c.Eat(','));
                }
                if (!c.Eat(']')) {
                    error = "unterminated objects array";
                    return false;
                }
            } else {
                // Members other than objects must be numbers. Unknown ones are read and dropped,
                // but a string or a nested value fails the line.
                double v = 0;
                if (!c.Number(v)) {
                    error = "member " + key + " is not a number";
                    return false;
                }
                if (key == "frame") {
                    if (v < 0 || v > 1e9) {
                        error = "frame out of range";
                        return false;
                    }
                    frame = static_cast<int>(v);
                    haveFrame = true;
                } else if (key == "valid") {
                    valid = v != 0 ? 1 : 0;
                }
            }
        } while (c.Eat(','));
    }
    // Nothing but whitespace may follow the closing brace, so two records on one line are refused.
    if (!c.Eat('}') || !c.AtEnd()) {
        error = "trailing characters";
        return false;
    }
    if (!haveFrame) {
        error = "record without frame";
        return false;
    }
    return true;
}

bool ReadJsonLines(const std::string &path, FrameBoxes &out, std::vector<int> *framesWithResult, int *frameCount,
                   std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    int lineNo = 0;
    int frames = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) {
            continue;
        }
        int frame = 0, valid = 0;
        std::vector<Box> boxes;
        std::string why;
        if (!ParseJsonLine(line, frame, valid, boxes, why)) {
            error = path + ":" + std::to_string(lineNo) + ": " + why;
            return false;
        }
        // Counts records rather than distinct frames: two lines for the same frame count twice.
        ++frames;
        if (valid != 0 && framesWithResult != nullptr) {
            framesWithResult->push_back(frame);
        }
        // Indexing creates the entry even when the record has no boxes, so an empty frame still
        // appears in the map. Records that repeat a frame add to its list.
        auto &slot = out[frame];
        slot.insert(slot.end(), boxes.begin(), boxes.end());
    }
    if (frameCount != nullptr) {
        *frameCount = frames;
    }
    return true;
}

// Intersection area over union area. Two 10x10 boxes shifted by 5 in x share 50 of 150, which
// gives 1/3. Negative overlaps are cut to 0 so that two of them cannot multiply into a positive
// area, and a pair of empty boxes yields 0 instead of a division by zero.
double IoU(const Box &a, const Box &b)
{
    const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    const double iw = std::max(0.0, x1 - x0), ih = std::max(0.0, y1 - y0);
    const double inter = iw * ih;
    const double uni = a.w * a.h + b.w * b.h - inter;
    return uni > 0 ? inter / uni : 0.0;
}

} // namespace qomod_tools

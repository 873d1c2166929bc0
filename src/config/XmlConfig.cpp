/*
 * Fills a ModConfig from an XML file. GetXMLConfig first has GetXMLConfigEncrypt decrypt and parse
 * the file, and falls back to loading the same path as plain XML if that fails. WalkDocument then
 * goes through the children of the root element, converting attributes with Str2Int and merging in
 * the debug switches. Both ways of loading fill the same document object, and the configuration is
 * written only once a document has loaded.
 */
#include "config/XmlConfig.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/Properties.h"
#include "config/XmlEncrypt.h"
#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "EncryptXmlParse"

namespace QOCF {

namespace {

// The dump switches live in system properties, not in the file; the walk
// raises each one that is on.
void MergeDumpProperties(ModConfig &config)
{
    const Vex::DebugProperties &p = Vex::GetDebugProperties();
    struct Switch {
        bool on;
        int32_t *field;
    };
    // Each row ties a switch to its field. Rows only ever set 1, so a switch that is off leaves
    // the field as it was.
    const Switch switches[] = {
        {p.enableDumpDrawOrb, &config.enableDumpDrawOrb},
        {p.enableDumpDrawBox, &config.enableDumpDrawBox},
        {p.enableSaveDrawDump, &config.enableSaveDrawDump},
        {p.enableSaveWarpDump, &config.enableSaveWarpDump},
        {p.enableSaveDiff, &config.enableSaveDiff},
        {p.enableSaveDiffMask, &config.enableSaveDiffMask},
        {p.enableSaveDiffMorpho, &config.enableSaveDiffMorpho},
        {p.enableSaveOfPgm, &config.enableSaveOfPgm},
        {p.enableSaveOfGray, &config.enableSaveOfGray},
        {p.enableSaveOfMask, &config.enableSaveOfMask},
        {p.enableSaveOfInput, &config.enableSaveOfInput},
    };
    for (const Switch &s : switches) {
        if (s.on) {
            *s.field = 1;
        }
    }
}

// Both failure returns come before the first write, so a false result leaves config untouched.
// Elements with unknown names are skipped, and when an element occurs twice the later readable
// value wins.
bool WalkDocument(const tinyxml2::XMLDocument &doc, ModConfig &config)
{
    const tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (root == nullptr) {
        QLOGE_FN("GetXMLConfig", "get rootElement error!");
        return false;
    }
    const tinyxml2::XMLElement *element = root->FirstChildElement();
    if (element == nullptr) {
        QLOGE_FN("GetXMLConfig", "get lvl1Element error!");
        return false;
    }
    for (; element != nullptr; element = element->NextSiblingElement()) {
        const char *name = element->Name();
        if (std::strcmp(name, "ByPassAlgo") == 0) {
            Str2Int(element->Attribute("byPassRegis"), config.byPassRegis);
            Str2Int(element->Attribute("byPassOf"), config.byPassOf);
            Str2Int(element->Attribute("byPassProcess"), config.byPassProcess);
        }
        // Runs once per child element. Repeating it is harmless because the record is fixed and
        // the merge only stores 1.
        MergeDumpProperties(config);
        if (std::strcmp(name, "MinBoxBorder") == 0) {
            Str2Int(element->Attribute("minBoxBorder"), config.minBoxBorder);
        } else if (std::strcmp(name, "MinDiffPointInBox") == 0) {
            Str2Int(element->Attribute("minDiffPointInBox"), config.minDiffPointInBox);
        } else if (std::strcmp(name, "MadThreshold") == 0) {
            Str2Int(element->Attribute("madThreshold"), config.madThreshold);
        } else if (std::strcmp(name, "OpticalFlowParam") == 0) {
            Str2Int(element->Attribute("height"), config.ofHeight);
            Str2Int(element->Attribute("width"), config.ofWidth);
        } else if (std::strcmp(name, "DspSkelLinkPath") == 0) {
            const char *path = element->Attribute("path");
            if (path != nullptr) {
                // The string takes its own copy, since the attribute text belongs to the document,
                // which is destroyed when GetXMLConfig returns.
                config.dspLibSkel = path;
                QLOGI_FN("GetXMLConfig", "dspLibSkel = %s", config.dspLibSkel.c_str());
            }
        }
    }
    return true;
}

} // namespace

// A missing attribute or text without a leading number leaves value as it was, so the caller's
// earlier setting or default stands.
void Str2Int(const char *text, int32_t &value)
{
    if (text == nullptr) {
        QLOGE("input = %p, value = %p", static_cast<const void *>(text), static_cast<void *>(&value));
        return;
    }
    char *end = nullptr;
    // Base 0 takes the radix from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    // Parsing stops at the first character that does not fit, so "12px" gives 12.
    const long converted = std::strtol(text, &end, 0);
    if (end == text) {
        QLOGE("fail to get value from %s", text);
        return;
    }
    // Out-of-range text saturates in strtol; only the low 32 bits are kept.
    value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(converted)));
}

KRetCode GetXMLConfigEncrypt(const std::string &path, tinyxml2::XMLDocument &doc)
{
    std::shared_ptr<uint8_t> text;
    uint32_t size = 0;
    if (GetDecryptBuffer(path.c_str(), text, size) != RC_OK) {
        QLOGW("GetDecryptBuffer failed and try no encrypt ways");
        return RC_Error;
    }
    // The explicit size means the decrypted buffer needs no terminator. An empty buffer is
    // reported as a parse error and so also leads to the plain load.
    const tinyxml2::XMLError err = doc.Parse(reinterpret_cast<const char *>(text.get()), size);
    if (err != tinyxml2::XML_SUCCESS) {
        QLOGE("xml open failed! Error code %d", static_cast<int>(err));
        return RC_Error;
    }
    // The parser works on its own copy of the text, so the decrypted buffer can be released before
    // the document is used.
    text.reset();
    return RC_OK;
}

KRetCode GetXMLConfig(const char *path, ModConfig &config)
{
    // Must come first: the call below builds a std::string from path, which is undefined for a
    // null pointer.
    if (path == nullptr) {
        QLOGE("xml path is null");
        return RC_Error;
    }
    auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    if (GetXMLConfigEncrypt(path, *doc) != RC_OK) {
        QLOGE("GetXMLConfigEncrypt failed");
        // LoadFile clears the document before reading, so nothing remains of a failed parse of the
        // decrypted text.
        const tinyxml2::XMLError err = doc->LoadFile(path);
        if (err != tinyxml2::XML_SUCCESS) {
            QLOGE("xml open %s failed! Error code %d", path, static_cast<int>(err));
            return RC_Error;
        }
    }
    if (!WalkDocument(*doc, config)) {
        QLOGE("GetXMLConfig Fail.");
        return RC_Error;
    }
    return RC_OK;
}

KRetCode GetXMLConfig(const std::string &path, ModConfig &config)
{
    return GetXMLConfig(path.c_str(), config);
}

} // namespace QOCF

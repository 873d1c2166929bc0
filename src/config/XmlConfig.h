#pragma once

#include <cstdint>
#include <string>

#include "config/ModConfig.h"
#include "qomod/QoMod.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace QOCF {

// Fills config from the XML file at path (decrypted first when it is stored
// encrypted, read as plain XML otherwise), merging in the dump switches of the
// system properties. RC_OK or RC_Error; a null path is RC_Error.
KRetCode GetXMLConfig(const char *path, ModConfig &config);
KRetCode GetXMLConfig(const std::string &path, ModConfig &config);

// Loads the decrypted file at path into doc. RC_OK or RC_Error.
KRetCode GetXMLConfigEncrypt(const std::string &path, tinyxml2::XMLDocument &doc);

// Converts one attribute value (strtol, base 0); value is written only on
// success, with the low 32 bits of the number.
void Str2Int(const char *text, int32_t &value);

} // namespace QOCF

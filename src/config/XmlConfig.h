#pragma once

#include <string>

#include "config/ModConfig.h"
#include "qomod/QoMod.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace QOCF {

// Fills config from the XML file at path (decrypted first when it is stored
// encrypted, read as plain XML otherwise), merging in the dump switches of the
// system properties. RC_OK or RC_Error.
KRetCode GetXMLConfig(const std::string &path, ModConfig &config);

// Loads the decrypted file at path into doc. RC_OK or RC_Error.
KRetCode GetXMLConfigEncrypt(const std::string &path, tinyxml2::XMLDocument &doc);

// Converts one attribute value; value is written only on success.
void Str2Int(const char *text, int32_t &value);

} // namespace QOCF

#include "qomod_platform/system_properties.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex &OverrideMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, std::string> &Overrides()
{
    static std::map<std::string, std::string> table;
    return table;
}

bool FromOverride(const char *name, std::string &out)
{
    std::lock_guard<std::mutex> lock(OverrideMutex());
    auto it = Overrides().find(name);
    if (it == Overrides().end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool FromFile(const char *name, std::string &out)
{
    const char *path = std::getenv("QOMOD_PROPERTY_FILE");
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::ifstream in(path);
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        size_t eq = line.find('=', first);
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(first, eq - first);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        if (key == name) {
            out = line.substr(eq + 1);  // last line for a name wins
            found = true;
        }
    }
    return found;
}

} // namespace

extern "C" int __system_property_get(const char *name, char *value)
{
    if (value == nullptr) {
        return 0;
    }
    value[0] = '\0';
    if (name == nullptr) {
        return 0;
    }
    std::string found;
    if (!FromOverride(name, found)) {
        const char *env = std::getenv(name);
        if (env != nullptr) {
            found = env;
        } else if (!FromFile(name, found)) {
            return 0;
        }
    }
    size_t n = found.size() < PROP_VALUE_MAX - 1 ? found.size() : PROP_VALUE_MAX - 1;
    std::memcpy(value, found.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}

extern "C" void qomod_host_property_set(const char *name, const char *value)
{
    if (name == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (value == nullptr) {
        Overrides().erase(name);
    } else {
        Overrides()[name] = value;
    }
}

extern "C" void qomod_host_property_clear_all(void)
{
    std::lock_guard<std::mutex> lock(OverrideMutex());
    Overrides().clear();
}

/*
 * Answers property reads on the host from three sources in turn: values set within the process,
 * then environment variables, then the file named by QOMOD_PROPERTY_FILE. The observer is told of
 * a read before the lookup starts, so a value it sets is already seen by that same read. The
 * overrides and the observer share one mutex, which is not held while the observer runs or while
 * the environment and file are read.
 */
#include "qomod_platform/system_properties.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "qomod_platform/fault.h"

namespace {

struct PropertyState {
    std::mutex mutex;
    std::map<std::string, std::string> overrides;
    void (*observer)(const char *, void *) = nullptr;
    void *observerCtx = nullptr;
};

// Never destroyed: properties may be read from other objects' destructors at
// process exit.
PropertyState &State()
{
    static PropertyState *state = new PropertyState;
    return *state;
}

bool FromOverride(const char *name, std::string &out)
{
    PropertyState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.overrides.find(name);
    if (it == s.overrides.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// Copies function and context as a pair under the lock, then calls without it: the mutex is not
// recursive, so an observer that calls qomod_host_property_set would otherwise deadlock.
void Notify(const char *name)
{
    PropertyState &s = State();
    void (*observer)(const char *, void *);
    void *ctx;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        observer = s.observer;
        ctx = s.observerCtx;
    }
    if (observer != nullptr) {
        observer(name, ctx);
    }
}

// Strips spaces and tabs at both ends: for " a b\t", first is 1 and last is 3, which gives the 3
// characters "a b".
std::string Trimmed(const std::string &s)
{
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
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
        std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        // Only the first '=' splits the line, so "a = b=c" gives the name "a" and the value "b=c".
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (Trimmed(text.substr(0, eq)) == name) {
            out = Trimmed(text.substr(eq + 1));  // the last line for a name wins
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
    Notify(name);
    if (QOMOD_FAULT("__system_property_get")) {
        return 0;  // reads as unset
    }
    std::string found;
    if (!FromOverride(name, found)) {
        // An environment variable that is set, even to "", decides: the file
        // is only consulted for names the environment does not mention.
        const char *env = std::getenv(name);
        if (env != nullptr) {
            found = env;
        } else if (!FromFile(name, found)) {
            return 0;
        }
    }
    // Longer values are cut to leave room for the terminating null, and the cut length is
    // returned. A property set to "" returns 0, just like an unset one.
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
    PropertyState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Null removes the override, so the environment and the file decide again; an empty string
    // stays an override and hides them.
    if (value == nullptr) {
        s.overrides.erase(name);
    } else {
        s.overrides[name] = value;
    }
}

extern "C" void qomod_host_property_clear_all(void)
{
    PropertyState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overrides.clear();
}

extern "C" void qomod_host_property_set_observer(void (*observer)(const char *name, void *ctx), void *ctx)
{
    PropertyState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.observer = observer;
    s.observerCtx = ctx;
}

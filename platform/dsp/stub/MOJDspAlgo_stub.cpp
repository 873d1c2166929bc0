// The client library of the morphology service. It stands where the FastRPC
// client stub stands on a device: it parses the session URI, loads the service
// library the URI names (searched through ADSP_LIBRARY_PATH, then beside this
// library, as the device loader does), and marshals every call to the
// service's invoke entry.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../MOJDspAlgoRpc.h"
#include "dsp/MOJDspAlgo.h"
#include "qomod_platform/fault.h"

#define MOJDSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ParsedUri {
    std::string library;  // bare file name of the service library
    std::string invoke;   // its invoke entry
    std::string options;  // "&key=value..." after the invoke name, domain removed
    std::string domain;
};

bool IsSymbolChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "file:///<library>?<invoke>[&key=value]...": the library must be a plain
// file name, so that a URI cannot point the loader at another directory.
bool ParseUri(const char *uri, ParsedUri *out)
{
    static const char kScheme[] = "file:///";
    if (uri == nullptr || std::strncmp(uri, kScheme, sizeof(kScheme) - 1) != 0) {
        return false;
    }
    std::string rest(uri + sizeof(kScheme) - 1);
    size_t q = rest.find('?');
    if (q == std::string::npos || q == 0) {
        return false;
    }
    out->library = rest.substr(0, q);
    if (out->library.find('/') != std::string::npos || out->library == "." || out->library == "..") {
        return false;
    }
    std::string query = rest.substr(q + 1);
    size_t amp = query.find('&');
    out->invoke = query.substr(0, amp);
    if (out->invoke.empty()) {
        return false;
    }
    for (char c : out->invoke) {
        if (!IsSymbolChar(c)) {
            return false;
        }
    }
    out->options.clear();
    out->domain = "cdsp";
    size_t pos = amp;
    while (pos != std::string::npos) {
        size_t next = query.find('&', pos + 1);
        std::string item = query.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        if (item.rfind("_dom=", 0) == 0) {
            out->domain = item.substr(5);
        } else if (!item.empty()) {
            out->options += "&" + item;
        }
        pos = next;
    }
    return out->domain == "cdsp";  // the compute DSP is the only domain served here
}

std::string OwnDirectory()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&MOJDspAlgo_open), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path(info.dli_fname);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::vector<std::string> SearchDirectories()
{
    std::vector<std::string> dirs;
    const char *env = std::getenv("ADSP_LIBRARY_PATH");
    if (env != nullptr) {
        std::string s(env);
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t end = s.find(';', pos);
            if (end == std::string::npos) {
                end = s.size();
            }
            if (end > pos) {
                dirs.push_back(s.substr(pos, end - pos));
            }
            pos = end + 1;
        }
    }
    std::string own = OwnDirectory();
    if (!own.empty()) {
        dirs.push_back(own);
    }
    return dirs;
}

void *LoadLibrary(const std::string &name)
{
    for (const std::string &dir : SearchDirectories()) {
        std::string path = dir + "/" + name;
        if (access(path.c_str(), R_OK) != 0) {
            continue;
        }
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) {
            return lib;
        }
    }
    return nullptr;
}

// One open session: the loaded service library and the service's own handle.
// Calls in flight keep it alive, so a close racing a Process never unloads the
// library under it.
struct Session {
    void *library = nullptr;
    MOJDspRpcInvokeFn invoke = nullptr;
    uint64_t remote = 0;

    ~Session()
    {
        if (library != nullptr) {
            dlclose(library);
        }
    }
};

struct Registry {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<Session>> sessions;
    uint64_t next = 0;
};

Registry &Sessions()
{
    // A plain static: the task framework may unload this library with
    // dlclose, and the registry (with any session left open) goes with it.
    static Registry registry;
    return registry;
}

// Handles carry a tag in the high bits so that 0, small integers and stale
// values are told apart from live sessions.
constexpr uint64_t kHandleTag = 0x4d4f4a0000000000ull;

std::shared_ptr<Session> Find(uint64_t handle)
{
    Registry &reg = Sessions();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.sessions.find(handle);
    return it == reg.sessions.end() ? nullptr : it->second;
}

} // namespace

MOJDSP_EXPORT int MOJDspAlgo_open(const char *uri, uint64_t *handle)
{
    if (QOMOD_FAULT("MOJDspAlgo_open")) {
        return MOJDSP_EFAULT;
    }
    if (handle == nullptr) {
        return MOJDSP_EBADPARM;
    }
    ParsedUri parsed;
    if (!ParseUri(uri, &parsed)) {
        return MOJDSP_EBADURI;
    }
    auto session = std::make_shared<Session>();
    session->library = LoadLibrary(parsed.library);
    if (session->library == nullptr) {
        return MOJDSP_ENOSUCHLIB;
    }
    session->invoke = reinterpret_cast<MOJDspRpcInvokeFn>(dlsym(session->library, parsed.invoke.c_str()));
    if (session->invoke == nullptr) {
        return MOJDSP_ENOSUCHSYM;
    }
    uint64_t remote = 0;
    MOJDspRpcBuf args[2] = {{const_cast<char *>(parsed.options.c_str()), parsed.options.size() + 1},
                            {&remote, sizeof(remote)}};
    int rc = session->invoke(0, MOJDSP_RPC_OPEN, args, 2);
    if (rc != MOJDSP_OK) {
        return rc;
    }
    session->remote = remote;
    Registry &reg = Sessions();
    std::lock_guard<std::mutex> lock(reg.mutex);
    uint64_t h = kHandleTag | ++reg.next;
    reg.sessions[h] = std::move(session);
    *handle = h;
    return MOJDSP_OK;
}

MOJDSP_EXPORT int MOJDspAlgo_Init(uint64_t handle, const MOJDspAlgo_InitParams *params)
{
    if (QOMOD_FAULT("MOJDspAlgo_Init")) {
        return MOJDSP_EFAULT;
    }
    std::shared_ptr<Session> s = Find(handle);
    if (!s) {
        return MOJDSP_EBADHANDLE;
    }
    if (params == nullptr || params->name == nullptr || params->nameLen <= 0) {
        return MOJDSP_EBADPARM;
    }
    MOJDspRpcInitGeometry g{params->maxHeight, params->maxWidth, params->maxStride};
    MOJDspRpcBuf args[2] = {{params->name, static_cast<uint64_t>(params->nameLen)}, {&g, sizeof(g)}};
    return s->invoke(s->remote, MOJDSP_RPC_INIT, args, 2);
}

MOJDSP_EXPORT int MOJDspAlgo_Process(uint64_t handle, const MOJDspAlgo_ProcessInParams *in,
                                     const MOJDspAlgo_ProcessOutParms *out)
{
    if (QOMOD_FAULT("MOJDspAlgo_Process")) {
        return MOJDSP_EFAULT;
    }
    std::shared_ptr<Session> s = Find(handle);
    if (!s) {
        return MOJDSP_EBADHANDLE;
    }
    if (in == nullptr || out == nullptr || in->srcLen < 0 || out->dstLen < 0 || out->tmpLen < 0) {
        return MOJDSP_EBADPARM;
    }
    MOJDspRpcProcessGeometry g{in->width, in->height, in->stride, out->width, out->height, out->stride};
    MOJDspRpcBuf args[4] = {{in->src, static_cast<uint64_t>(in->srcLen)},
                            {out->dst, static_cast<uint64_t>(out->dstLen)},
                            {out->tmp, static_cast<uint64_t>(out->tmpLen)},
                            {&g, sizeof(g)}};
    return s->invoke(s->remote, MOJDSP_RPC_PROCESS, args, 4);
}

MOJDSP_EXPORT int MOJDspAlgo_Deinit(uint64_t handle)
{
    // Release calls release, then report the fault: nothing leaks.
    const bool fault = QOMOD_FAULT("MOJDspAlgo_Deinit");
    std::shared_ptr<Session> s = Find(handle);
    if (!s) {
        return MOJDSP_EBADHANDLE;
    }
    const int ret = s->invoke(s->remote, MOJDSP_RPC_DEINIT, nullptr, 0);
    return fault ? MOJDSP_EFAULT : ret;
}

MOJDSP_EXPORT int MOJDspAlgo_close(uint64_t handle)
{
    const bool fault = QOMOD_FAULT("MOJDspAlgo_close");  // closes, then reports the fault
    std::shared_ptr<Session> s;
    {
        Registry &reg = Sessions();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.sessions.find(handle);
        if (it == reg.sessions.end()) {
            return MOJDSP_EBADHANDLE;
        }
        s = std::move(it->second);
        reg.sessions.erase(it);
    }
    const int ret = s->invoke(s->remote, MOJDSP_RPC_CLOSE, nullptr, 0);
    return fault ? MOJDSP_EFAULT : ret;
}

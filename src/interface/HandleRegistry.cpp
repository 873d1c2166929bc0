#include "interface/HandleRegistry.h"

#include <mutex>
#include <unordered_map>

namespace QOCF {

namespace {

// Handles of different instances may be used on different threads at once.
std::mutex &RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<const void *, HandleKind> &Registry()
{
    static auto *registry = new std::unordered_map<const void *, HandleKind>();  // outlives static destruction
    return *registry;
}

} // namespace

void RegisterHandle(const void *handle, HandleKind kind)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[handle] = kind;
}

void UnregisterHandle(const void *handle)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(handle);
}

HandleKind FindHandle(const void *handle)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(handle);
    return it == Registry().end() ? HandleKind::None : it->second;
}

} // namespace QOCF

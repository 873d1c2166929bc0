#pragma once

// Pieces of the host vision engine shared by its feature-point and optical
// flow parts: session bookkeeping and configuration look-up.

#include <cstddef>
#include <cstdint>

#include "Algo/Core/eva.h"

namespace eva {

// True when session is a live session made by evaCreateSession.
bool SessionIsLive(evaSession session);
// True when session is live and started.
bool SessionIsStarted(evaSession session);
// True when mem was allocated from session and not yet freed.
bool SessionOwnsMem(evaSession session, const evaMem *mem);

// One configuration name and the index the engine gives it.
struct ConfigName {
    const char *name;
    uint32_t index;
};

// Resolves names[i] for every entry of list against table. Fails with
// EVA_ERROR_BAD_PARAM for null arguments and EVA_ERROR_NOT_FOUND for a
// name that is not in the table; entries before the failure keep their index.
evaStatus ResolveConfigIndices(const ConfigName *table, size_t tableSize, const char *const names[],
                               evaConfigList *list);

// The last entry of list with the given index, or null.
const evaConfig *FindConfig(const evaConfigList *list, uint32_t index);

// Registry of live handles of one kind (so that a stale or foreign pointer is
// refused instead of dereferenced).
void RegisterHandle(const void *handle);
void UnregisterHandle(const void *handle);
bool HandleIsLive(const void *handle);

} // namespace eva

#pragma once

// The handles this process has handed out and not yet taken back, with their
// kind, so that a handle of the other kind (an instance used in bypass mode,
// a bypass placeholder used as an instance) or a stale or foreign pointer is
// recognised before anything is called through it or freed.

namespace QOCF {

enum class HandleKind { None, Instance, Placeholder };

void RegisterHandle(const void *handle, HandleKind kind);
void UnregisterHandle(const void *handle);
HandleKind FindHandle(const void *handle);

} // namespace QOCF

#pragma once

// Fault injection for host builds. Every host platform call (and each of the
// library's own buffer allocations) passes a named fault point. The switch
// QOMOD_FAULT="name:N[,name:N...]" makes the N-th occurrence (1-based) of that
// call fail; a name may be listed with several occurrences, and a name without
// ":N" fails at its first occurrence (names may contain "::"; only a final
// ":<digits>" is an occurrence). Device builds compile the points away
// (QOMOD_FAULT(...) is false).

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QOMOD_HOST_FAULTS)

// Counts one occurrence of the named call; returns 1 when it must fail.
int qomod_fault_hit(const char *name);

// Replaces the active fault list (NULL: read QOMOD_FAULT again) and clears
// every occurrence count.
void qomod_fault_configure(const char *faults);

// Turns occurrence counting on even without a fault, for enumerating the
// calls a scenario reaches.
void qomod_fault_set_counting(int on);

// Occurrences of a call since the last configure.
int qomod_fault_count(const char *name);

// Calls visit(name, count, ctx) for every call counted since the last configure.
void qomod_fault_enumerate(void (*visit)(const char *name, int count, void *ctx), void *ctx);

#define QOMOD_FAULT(name) (qomod_fault_hit(name) != 0)

#else

#define QOMOD_FAULT(name) (0)

#endif

#ifdef __cplusplus
}
#endif

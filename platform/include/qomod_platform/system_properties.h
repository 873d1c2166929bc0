#pragma once

// System property source. On the device this is the OS property service; the
// host implementation reads, in order: the in-process override table, the
// environment variable named like the property, then the file named by
// QOMOD_PROPERTY_FILE (name=value lines, '#' comments, last line wins).

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_VALUE_MAX 92

// Copies the value (NUL-terminated, at most PROP_VALUE_MAX - 1 characters)
// into value and returns its length; 0 and "" when the property is unset.
int __system_property_get(const char *name, char *value);

// Host test support: set (value != NULL) or remove (value == NULL) an override.
void qomod_host_property_set(const char *name, const char *value);
void qomod_host_property_clear_all(void);

// Host test support: observer called with the name of every property read
// (NULL removes it), so a test can see which properties are read, and when.
void qomod_host_property_set_observer(void (*observer)(const char *name, void *ctx), void *ctx);

#ifdef __cplusplus
}
#endif

// A name/value pair of owned strings, as the XML reader hands out attributes.
#ifndef LIB_NVPAIR_H
#define LIB_NVPAIR_H

struct NVPair {
    char *name;
    char *value;
};

[[nodiscard]] NVPair *nvpairCreate();
const char *nvpairGetName(const NVPair *p);
const char *nvpairGetValue(const NVPair *p);
// Store a copy, releasing the old string; 1 when the copy succeeded.
int nvpairSetName(NVPair *p, const char *text);
int nvpairSetValue(NVPair *p, const char *text);
int nvpairDestroy(NVPair *p);

#endif

// One HTTP header: name and value copied into a request's pool.
#ifndef LIB_HTHEADER_H
#define LIB_HTHEADER_H

struct MPool;

struct HtHeader {
    char *name;  // pool copy, or none
    char *value; // pool copy, or none
};

// Header with pool copies of the non-none strings; none when the pool is exhausted.
[[nodiscard]] HtHeader *htheaderCreate(const char *name, const char *value, MPool *pool);
const char *htheaderGetName(const HtHeader *header);
const char *htheaderGetValue(const HtHeader *header);

// Progress reports to the web server's status module (request written 3, body 4, response
// read 5, headers 6). `context` is the caller's (its request information). Result ignored.
using HtStatusFunc = int (*)(void *context, int state);

#endif

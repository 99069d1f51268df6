// Fuzzes the configuration reader. Input starting with an even byte (every XML file: '<' is
// 0x3C) goes through a file to sxpParse; an odd first byte drives the lexer alone with a small
// token limit taken from that byte, so that the length checks are reached often.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../fuzz_log.h"
#include "lib_filelex.h"
#include "lib_sxp.h"
#include "vx_list.h"
#include "vx_log.h"

namespace
{

// Open elements as the handlers saw them; an end must close the innermost one.
struct Depth {
    char names[64][32];
    int depth;
};

int onStart(const char *name, List *attributes, void *arg)
{
    auto *d = static_cast<Depth *>(arg);
    if (name == nullptr) {
        abort();
    }
    ListElement *cursor = nullptr;
    for (void *p = listGetHead(attributes, &cursor); p != nullptr;
         p = listGetNext(attributes, &cursor)) {
    }
    if (d->depth >= 0 && d->depth < 64) {
        snprintf(d->names[d->depth], sizeof d->names[0], "%s", name);
    }
    ++d->depth;
    return strcasecmp(name, "Refuse") != 0;
}

int onEnd(const char *name, void *arg)
{
    auto *d = static_cast<Depth *>(arg);
    if (name == nullptr || d->depth <= 0) {
        abort(); // an end without an open element
    }
    --d->depth;
    if (d->depth < 64 && strncmp(d->names[d->depth], name, sizeof d->names[0] - 1) != 0) {
        abort(); // an end for another element than the innermost
    }
    return strcasecmp(name, "RefuseEnd") != 0;
}

void fuzzParser(const uint8_t *data, size_t size)
{
    int fd = memfd_create("sxp_fuzz", 0);
    if (fd < 0) {
        return;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return;
        }
        done += static_cast<size_t>(n);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    Sxp *sxp = sxpCreate(path);
    if (sxp != nullptr) {
        Depth depth{};
        sxpSetStartFunc(sxp, onStart);
        sxpSetEndFunc(sxp, onEnd);
        sxpSetCallbackArg(sxp, &depth);
        sxpParse(sxp);
        sxpDestroy(sxp);
    }
    close(fd);
}

void fuzzLexer(const uint8_t *data, size_t size)
{
    int maxLength = (data[0] >> 1) % 17;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (file == nullptr) {
        return;
    }
    Lexer *lexer = lexCreate(file);
    // An exact-size heap buffer: ASan reports a single byte written past it.
    auto *buffer = static_cast<char *>(malloc(static_cast<size_t>(maxLength) + 1));
    int line = 1;
    while (lexer != nullptr && buffer != nullptr && lexFile(lexer, buffer, maxLength) != nullptr) {
        if (strlen(buffer) > static_cast<size_t>(maxLength) || lexGetLineNumber(lexer) < line) {
            abort();
        }
        line = lexGetLineNumber(lexer);
    }
    free(buffer);
    lexDestroy(lexer);
    fclose(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzLog();
    if (size == 0) {
        fuzzParser(data, size);
        return 0;
    }
    if ((data[0] & 1) == 0) {
        fuzzParser(data, size);
    } else {
        fuzzLexer(data, size);
    }
    return 0;
}

// The log the fuzz targets run under: every line is formatted (so that the formats and the
// escaping run) and dropped.
#ifndef FUZZ_LOG_H
#define FUZZ_LOG_H

#include <cstdarg>
#include <cstdio>

#include "vx_log.h"

__attribute__((format(printf, 2, 0))) inline void fuzzLogSink(int, const char *format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof line, format, args);
}

// Makes that log, at the trace level, the current one; once per process.
inline Log *fuzzLog()
{
    static Log *log = [] {
        Log *l = logCreate();
        logSetLevel(l, LOG_TRACE);
        logSetLogFunc(l, fuzzLogSink);
        vxLog.store(l);
        return l;
    }();
    return log;
}

#endif

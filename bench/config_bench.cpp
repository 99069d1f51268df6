// Loading a configuration file as it grows: XML reading, model building, route resolution,
// exact-match URIs, server lists and the route index. Files have the shape of generated
// ones: applications of ten URI patterns with a route each, clusters of two servers, one
// virtual host group.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "vx_config.h"
#include "vx_config_parser.h"

namespace
{

// Writes a file of about `lines` lines; its path, or an empty string when it cannot.
std::string writeConfig(int lines)
{
    // mkstemp replaces the six X's in this array, so it must be writable, and it holds the real
    // file name afterwards.
    char path[] = "/tmp/vx_config_benchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return {};
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        // A failed fdopen leaves the descriptor with the caller. Once it succeeds, the fclose
        // below closes both.
        close(fd);
        return {};
    }
    fputs("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
          "<Config ASDisableNagle=\"false\" AcceptAllContent=\"true\" RefreshInterval=\"60\">\n"
          "  <Log LogLevel=\"Error\" Name=\"/dev/null\"/>\n"
          "  <VirtualHostGroup Name=\"default_host\">\n"
          "    <VirtualHost Name=\"*:80\"/>\n"
          "    <VirtualHost Name=\"*:443\"/>\n"
          "    <VirtualHost Name=\"www.example.com:8080\"/>\n"
          "  </VirtualHostGroup>\n",
          out);
    // Eight lines of head plus the closing Config tag, which is counted before it is written.
    int written = 9;
    // One application: UriGroup (12 lines) + Route (1); a cluster of two servers (10 lines)
    // for every application.
    for (int a = 0; written < lines - 1; ++a) {
        fprintf(out,
                "  <ServerGroup Name=\"cluster%d\" LoadBalance=\"Round Robin\" "
                "RetryInterval=\"60\">\n",
                a);
        for (int s = 0; s < 2; ++s) {
            // Application 0 gets servers c0_s0 and c0_s1 on ports 9081 and 9082. Every cluster
            // repeats these two ports, while the names and clone IDs stay unique.
            fprintf(out,
                    "    <Server Name=\"c%d_s%d\" CloneID=\"c%ds%d\" LoadBalanceWeight=\"2\" "
                    "ConnectTimeout=\"5\" ServerIOTimeout=\"60\">\n"
                    "      <Transport Hostname=\"127.0.0.1\" Port=\"%d\" Protocol=\"http\"/>\n"
                    "    </Server>\n",
                    a, s, a, s, 9081 + s);
        }
        fputs("    <PrimaryServers>\n", out);
        fprintf(out, "      <Server Name=\"c%d_s0\"/>\n      <Server Name=\"c%d_s1\"/>\n", a, a);
        fputs("    </PrimaryServers>\n  </ServerGroup>\n", out);
        fprintf(out, "  <UriGroup Name=\"app%d_URIs\">\n", a);
        // The %d here is plain text for the replacement below, not a printf format. The last
        // pattern has none, so every application repeats the same "*.jsp".
        const char *shapes[] = {"/app%d/*",
                                "/app%d/*.jsp",
                                "/app%d/servlet/*",
                                "/app%d/static/*",
                                "/app%d/j_security_check",
                                "/app%d/api/*",
                                "/app%d/img/*.png",
                                "/app%d/ws/*",
                                "/app%d/login",
                                "*.jsp"};
        for (std::string uri : shapes) {
            if (size_t at = uri.find("%d"); at != std::string::npos) {
                uri.replace(at, 2, std::to_string(a));
            }
            fprintf(out, "    <Uri AffinityCookie=\"JSESSIONID\" Name=\"%s\"/>\n", uri.c_str());
        }
        fputs("  </UriGroup>\n", out);
        fprintf(out,
                "  <Route ServerGroup=\"cluster%d\" UriGroup=\"app%d_URIs\" "
                "VirtualHostGroup=\"default_host\"/>\n",
                a, a);
        // Applications are written whole, so the count may pass `lines`. For 100 it runs 9, 33,
        // 57, 81, 105, which gives four applications.
        written += 11 + 12 + 1;
    }
    fputs("</Config>\n", out);
    fclose(out);
    // Copied into a string before the array goes out of scope. The file stays on disk, and the
    // caller must unlink it.
    return path;
}

void BM_ConfigParse(benchmark::State &state)
{
    // Written once, outside the timed loop. Each iteration then opens and parses the same file
    // with a new parser.
    std::string path = writeConfig(static_cast<int>(state.range(0)));
    if (path.empty()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    for (auto _ : state) {
        ConfigParser *parser = configParserCreate(path.c_str());
        configParserSetUseFileLog(parser, 0);
        configParserSetConsoleEcho(parser, 0);
        // Only 1 counts as success. On failure no Config has been taken out, so the parser is
        // destroyed with 1. On success it gets 0, and the Config is destroyed separately
        // afterwards.
        if (configParserParse(parser) != 1) {
            configParserDestroy(parser, 1);
            state.SkipWithError("parse failed");
            break;
        }
        Config *config = configParserGetConfig(parser);
        configParserDestroy(parser, 0);
        configDestroy(config);
    }
    // A failed parse leaves the loop by break, not return, so the temporary file is removed on
    // that path too.
    unlink(path.c_str());
    state.SetComplexityN(state.range(0));
    state.counters["lines"] = static_cast<double>(state.range(0));
}
// Runs with 100, 1000 and 10000 lines. Complexity() fits a growth curve to the times, using the
// requested line count as N.
BENCHMARK(BM_ConfigParse)
        ->ArgName("lines")
        ->RangeMultiplier(10)
        ->Range(100, 10000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity();

} // namespace

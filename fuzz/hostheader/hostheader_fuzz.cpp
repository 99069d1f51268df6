// parseHostHeader with a fuzzer-chosen Host value, scheme and host buffer size, checked
// against a small model of the same rules, and with every log line it writes checked for
// unescaped control bytes.
//
// Input: byte 0 is the host buffer size + 8 (so sizes of 0 and below occur); byte 1 picks
// the scheme (bits 0-2) and a missing Host header (bit 7); with a custom scheme, the scheme
// runs up to the first LF; the rest is the Host value (up to its first NUL).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib_util.h"
#include "vx_log.h"

namespace
{

constexpr const char *defaultHost = "default.example";
constexpr int defaultPort = 8080;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "hostheader_fuzz: %s\n", what);
    abort();
}

// Every line the parser logs: its own prefix, and no raw control byte from the input.
__attribute__((format(printf, 2, 0))) void checkLine(int, const char *format, va_list args)
{
    // The writer hands over the whole line, formatted and escaped.
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    if (strncmp(line, "lib_util: parseHostHeader: ", 27) != 0) {
        fail("log line without the unit prefix");
    }
    for (const char *p = line; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            fail("control byte in a log line");
        }
    }
}

Log *checkingLog()
{
    static Log *log = [] {
        Log *l = logCreate();
        logSetLevel(l, LOG_TRACE);
        logSetLogFunc(l, checkLine);
        return l;
    }();
    return log;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) {
            return false;
        }
    }
    return true;
}

// The leading-digits conversion: blanks, a sign, digits; out of 1..65535 the default.
int modelPort(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    bool big = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 65535) {
            big = true;
            value = 65536;
        }
    }
    if (negative || big || value < 1) {
        return defaultPort;
    }
    return static_cast<int>(value);
}

struct Expected {
    int rc;
    std::string host;
    int port;
};

Expected model(const char *hostValue, std::string_view scheme, int bufLen)
{
    if (bufLen <= 0) {
        return {0, {}, 0};
    }
    std::string_view name;
    int port = defaultPort;
    if (hostValue == nullptr) {
        name = defaultHost;
    } else {
        std::string_view work(hostValue, strnlen(hostValue, 511));
        size_t colon;
        if (!work.empty() && work[0] == '[') {
            size_t close = work.find(']');
            if (close == std::string_view::npos) {
                return {0, {}, 0};
            }
            colon = work.find(':', close);
            name = work.substr(1, close - 1);
        } else {
            colon = work.find(':');
            name = work.substr(0, colon);
        }
        if (colon == std::string_view::npos) {
            port = equalsIgnoringCase(scheme, "https") ? 443 : 80;
        } else {
            port = modelPort(work.substr(colon + 1));
        }
    }
    return {1, std::string(name.substr(0, static_cast<size_t>(bufLen - 1))), port};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    vxLog.store(checkingLog());
    int bufLen = static_cast<int>(data[0]) - 8;
    bool noHost = (data[1] & 0x80) != 0;
    static const char *schemes[] = {"http", "https", "HTTPS", "Http", "ftp", "", nullptr, nullptr};
    const char *fixedScheme = schemes[data[1] & 0x7];
    std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string scheme;
    if (fixedScheme != nullptr) {
        scheme = fixedScheme;
    } else {
        size_t lf = rest.find('\n');
        scheme = std::string(rest.substr(0, lf));
        scheme = scheme.substr(0, strnlen(scheme.c_str(), scheme.size()));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }
    // Exact-size heap copies, so that ASan sees a read past the Host value or a write past
    // the host buffer.
    std::unique_ptr<char[]> hostValue(new char[rest.size() + 1]);
    if (!rest.empty()) {
        memcpy(hostValue.get(), rest.data(), rest.size());
    }
    hostValue[rest.size()] = '\0';
    size_t bufSize = bufLen > 0 ? static_cast<size_t>(bufLen) : 1;
    std::unique_ptr<char[]> hostBuf(new char[bufSize]);
    memset(hostBuf.get(), '#', bufSize);
    int port = -1;

    const char *host = noHost ? nullptr : hostValue.get();
    int rc = parseHostHeader(host, scheme.c_str(), hostBuf.get(), bufLen, &port, defaultHost,
                             defaultPort);
    Expected want = model(host, scheme, bufLen);
    if (rc != want.rc) {
        fail("result differs from the model");
    }
    if (rc == 0) {
        if (port != -1 || hostBuf[0] != '#') {
            fail("a failure wrote a result");
        }
    } else {
        if (strnlen(hostBuf.get(), bufSize) >= bufSize) {
            fail("host buffer not terminated");
        }
        if (want.host != hostBuf.get() || want.port != port) {
            fail("host or port differs from the model");
        }
        if (port < 1 || port > 65535) {
            fail("port out of range");
        }
    }
    vxLog.store(&initialLog);
    return 0;
}

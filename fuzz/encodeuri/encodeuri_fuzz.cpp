// encodeURI on fuzzer-chosen bytes (up to the first NUL), with an oracle: percent-decoding
// the result gives the input back, every escape is "%" and two upper-case hex digits, and a
// byte is escaped exactly when it belongs to the escaped set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib_mpool.h"
#include "lib_util.h"
#include "vx_memory.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "encodeuri_fuzz: %s\n", what);
    abort();
}

// The escaped set, written apart from the code's table.
bool escaped(unsigned char c)
{
    return (c >= 0x01 && c <= 0x20) || strchr("\"#%<>?[\\]^`{|}", c) != nullptr || c >= 0x7F;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1; // lower case included: escapes use upper-case digits
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that ASan sees a read past the terminator.
    std::unique_ptr<char[]> uri(new char[size + 1]);
    memcpy(uri.get(), data, size);
    uri[size] = '\0';
    size_t length = strlen(uri.get());

    VxOwned<MPool, mpoolDestroy> pool(mpoolCreate());
    if (!pool) {
        return 0;
    }
    const char *out = encodeURI(pool.get(), uri.get());
    if (out == nullptr) {
        fail("no result");
    }
    size_t outLength = strlen(out);
    if (outLength > 3 * length) {
        fail("longer than the worst case");
    }
    std::string decoded;
    for (size_t i = 0; i < outLength; ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c != '%') {
            if (escaped(c)) {
                fail("a byte of the escaped set passed unchanged");
            }
            decoded.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= outLength) {
            fail("truncated escape");
        }
        int high = hexValue(out[i + 1]);
        int low = hexValue(out[i + 2]);
        if (high < 0 || low < 0) {
            fail("escape without two upper-case hex digits");
        }
        auto byte = static_cast<unsigned char>(high * 16 + low);
        if (!escaped(byte)) {
            fail("a byte outside the escaped set was escaped");
        }
        decoded.push_back(static_cast<char>(byte));
        i += 2;
    }
    if (decoded.size() != length || memcmp(decoded.data(), uri.get(), length) != 0) {
        fail("decoding does not give the input back");
    }
    return 0;
}

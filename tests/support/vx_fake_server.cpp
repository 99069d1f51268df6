/*
 * Plays the web server's side of the callback table in memory, so that request code can run
 * without a real server. Each callback in the table takes a RequestInfo, finds the exchange that
 * owns it through callbackArg, and hands the call to that exchange. The exchange serves headers
 * and body from its request_, and records what comes back in reply_, along with breaches of the
 * calling rules, which clean() turns into a test result. Calls that match no exchange go to a
 * process-wide counter instead. A scope object installs a table in the global vxCallbacks and puts
 * the former one back when it ends.
 */
#include "vx_fake_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"

namespace
{

// Shared by all exchanges and not reset here, so a test should compare values from before and
// after. Relaxed order is enough because the number guards no other data.
std::atomic<int> strayCalls{0};

// The pointer is borrowed from the optional's string, so that string must stay unchanged while the
// pointer is in use. An unset value gives null, while a set but empty one gives "".
const char *text(const std::optional<std::string> &value)
{
    return value ? value->c_str() : nullptr;
}

// A pool copy for the ExtRequestInfo, as the adapter makes them; none stays none.
const char *poolCopy(MPool *pool, const std::optional<std::string> &value)
{
    return value ? mpoolStrdup(pool, value->c_str()) : nullptr;
}

// A null result means the call has already been counted, so callers only pick a return value and
// must not touch the exchange.
VxFakeExchange *exchangeOrStray(RequestInfo *info)
{
    VxFakeExchange *exchange = vxFakeServerExchangeOf(info);
    if (exchange == nullptr) {
        strayCalls.fetch_add(1, std::memory_order_relaxed);
    }
    return exchange;
}

// Being noexcept, an exception from below, such as a failed allocation while recording, ends the
// process instead of unwinding into the calling code. A stray call gets the non-zero 7.
int fakeGetHeaders(RequestInfo *info, HtRequest *request, int removeSpecialHeaders) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->getHeaders(request, removeSpecialHeaders) : 7;
}

int fakeGetExtendedInfo(RequestInfo *info) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->getExtendedInfo() : 7;
}

int fakeReadBody(RequestInfo *info, char *buffer, int size, int *bytesRead) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    if (e == nullptr) {
        // The count is zeroed even for a stray call, so a caller that looks at it despite the
        // error finds no bytes.
        if (bytesRead != nullptr) {
            *bytesRead = 0;
        }
        return 7;
    }
    return e->readBody(buffer, size, bytesRead);
}

int fakeWriteHeaders(RequestInfo *info, HtResponse *response) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->writeHeaders(response) : 7;
}

int fakeWriteBody(RequestInfo *info, const char *buffer, int length) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->writeBody(buffer, length) : 7;
}

// Takes the same path as the plain write, but with flush false, so the piece is recorded as held.
int fakeWriteBodyHeld(RequestInfo *info, const char *buffer, int length) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->writeBody(buffer, length, false) : 7;
}

int fakeFlushBody(RequestInfo *info) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->flushBody() : 7;
}

// Unlike the other callbacks, a stray call returns 0 here; only the stray counter shows it.
int fakeSetStatus(RequestInfo *info, int status) noexcept
{
    VxFakeExchange *e = exchangeOrStray(info);
    return e != nullptr ? e->setStatus(status) : 0;
}

// Initialised by position, so the order must follow the fields of VxCallbacks: the held write and
// the flush come after setStatus, not beside the plain write.
VxCallbacks fakeTable = {fakeGetHeaders, fakeGetExtendedInfo, fakeReadBody,      fakeWriteHeaders,
                         fakeWriteBody,  fakeSetStatus,       fakeWriteBodyHeld, fakeFlushBody};

} // namespace

std::string VxFakeReply::header(std::string_view name) const
{
    return vxTestHeaderValue(headers, name);
}

bool VxFakeReply::hasHeader(std::string_view name) const
{
    return vxTestHasHeader(headers, name);
}

int VxFakeReply::headerCount(std::string_view name) const
{
    return vxTestHeaderCount(headers, name);
}

// info_ is filled with raw pointers into request_, hostname_ and encodedUri_, and with this. Those
// strings must not change, nor the exchange move, while info_ is in use.
VxFakeExchange::VxFakeExchange(VxFakeRequest request) : request_(std::move(request))
{
    const VxFakeRequest &q = request_;
    // A generated body takes precedence over a literal one; readBody makes the same choice.
    bodyLength_ = q.generatedBodyBytes > 0 ? q.generatedBodyBytes : q.body.size();
    // A negative hostHeaderPort falls back to the request's port. With host "shop", port 8080
    // gives "Host: shop:8080" and port 80 gives "Host: shop", for secure requests too.
    const int hostPort = q.hostHeaderPort >= 0 ? q.hostHeaderPort : q.port;
    if (q.addHost && !vxTestHasHeader(q.headers, "Host")) {
        browserHeaders_.emplace_back(
                "Host", hostPort == 80 ? q.host : q.host + ":" + std::to_string(hostPort));
    }
    browserHeaders_.insert(browserHeaders_.end(), q.headers.begin(), q.headers.end());
    // Either framing header given by the test suppresses both generated ones. A chunked request is
    // marked even if its body is empty, while an empty unchunked body gets no Content-Length.
    if (q.addFraming && !vxTestHasHeader(q.headers, "Content-Length") &&
        !vxTestHasHeader(q.headers, "Transfer-Encoding")) {
        if (q.chunked) {
            browserHeaders_.emplace_back("Transfer-Encoding", "chunked");
        } else if (bodyLength_ > 0) {
            browserHeaders_.emplace_back("Content-Length", std::to_string(bodyLength_));
        }
    }
    hostname_ = q.host.empty() ? "localhost" : q.host;
    encodedUri_ = q.encodedUri ? *q.encodedUri : q.uri;

    requestInfoInit(&info_);
    info_.pool = mpoolCreate();
    info_.hostname = hostname_.c_str();
    info_.port = q.port;
    info_.hostHeaderPort = hostPort;
    info_.method = request_.method.c_str();
    info_.uri = request_.uri.c_str();
    info_.encodedUri = encodedUri_.c_str();
    info_.queryString = text(request_.queryString);
    info_.requestTime = q.requestTime != 0 ? q.requestTime : time(nullptr);
    info_.callbackArg = this;
    // The separate flag lets an explicit timeout of 0 be told apart from one that was not set.
    if (q.serverIOTimeout) {
        info_.serverIOTimeout = *q.serverIOTimeout;
        info_.hasServerIOTimeout = 1;
    }
    if (q.serverIOTimeoutRetry) {
        info_.serverIOTimeoutRetry = *q.serverIOTimeoutRetry;
        info_.hasServerIOTimeoutRetry = 1;
    }
    info_.shortenHandshake = q.shortenHandshake ? 1 : 0;
    if (info_.pool == nullptr) {
        reply_.violations.push_back("no memory for the request's pool");
    }
}

VxFakeExchange::~VxFakeExchange()
{
    mpoolDestroy(info_.pool); // none when the core ended the request
    magic_ = 0;
}

RequestInfo *VxFakeExchange::info()
{
    return &info_;
}

const VxFakeRequest &VxFakeExchange::request() const
{
    return request_;
}

const VxFakeReply &VxFakeExchange::reply() const
{
    return reply_;
}

const VxTestHeaders &VxFakeExchange::browserHeaders() const
{
    return browserHeaders_;
}

uint64_t VxFakeExchange::requestBodyLength() const
{
    return bodyLength_;
}

::testing::AssertionResult VxFakeExchange::clean() const
{
    if (reply_.violations.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << "the callbacks were misused:";
    for (const std::string &v : reply_.violations) {
        r << "\n  " << v;
    }
    return r;
}

// A configured failure returns before any header is copied. A null request returns 0, so it shows
// up in clean() rather than in the result.
int VxFakeExchange::getHeaders(HtRequest *request, int removeSpecialHeaders)
{
    reply_.getHeadersCalls++;
    reply_.removeSpecialHeaders = removeSpecialHeaders;
    if (request == nullptr) {
        reply_.violations.push_back("getHeaders without a request");
        return 0;
    }
    if (request_.getHeadersResult != 0) {
        return request_.getHeadersResult;
    }
    for (const auto &[name, value] : browserHeaders_) {
        if (removeSpecialHeaders != 0 && !name.empty() && name[0] == '$') {
            continue; // the browser may not inject the private headers
        }
        (void) htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return 0;
}

// The facts are copied into the request's pool and so live only as long as it does; without a pool
// nothing is filled in.
int VxFakeExchange::getExtendedInfo()
{
    reply_.extendedInfoCalls++;
    MPool *pool = info_.pool;
    if (pool == nullptr) {
        reply_.violations.push_back("getExtendedInfo after the request's pool was destroyed");
        return 0;
    }
    const VxFakeRequest &q = request_;
    ExtRequestInfo &ext = info_.extRequestInfo;
    ext.authType = poolCopy(pool, q.authType);
    ext.protocol = poolCopy(pool, q.protocol);
    ext.remoteAddr = poolCopy(pool, q.remoteAddr);
    ext.remoteHost = poolCopy(pool, q.remoteHost);
    ext.remoteUser = poolCopy(pool, q.remoteUser);
    ext.serverName = mpoolStrdup(pool, info_.hostname);
    char port[64];
    snprintf(port, sizeof port, "%d", static_cast<int>(info_.hostHeaderPort));
    ext.serverPort = mpoolStrdup(pool, port);
    ext.scheme = mpoolStrdup(pool, q.secure ? "https" : "http");
    ext.isSecure = mpoolStrdup(pool, q.secure ? "true" : "false");
    // TLS facts are dropped for a plain request, even when the test supplied them.
    ext.cipherSuite = q.secure ? poolCopy(pool, q.cipherSuite) : nullptr;
    ext.clientCert = q.secure ? poolCopy(pool, q.clientCert) : nullptr;
    ext.sslSessionID = q.secure ? poolCopy(pool, q.sslSessionId) : nullptr;
    // Runs last so that the test can override any of the facts set above.
    if (q.adjustFacts) {
        q.adjustFacts(ext);
    }
    return 0;
}

// Hands out the body from bodyBytesRead onwards. For a 10-byte body with readPiece 4 and room for
// 8, the reads give 4, 4 and 2 bytes, then readEndResult with a count of 0.
int VxFakeExchange::readBody(char *buffer, int size, int *bytesRead)
{
    reply_.readCalls++;
    reply_.largestReadAsked = std::max(reply_.largestReadAsked, size);
    if (bytesRead == nullptr) {
        reply_.violations.push_back("readBody without a count to fill");
        return 7;
    }
    *bytesRead = 0;
    if (buffer == nullptr || size <= 0) {
        reply_.violations.push_back("readBody with no room (size " + std::to_string(size) + ")");
        return 7;
    }
    if (reply_.readFailed) {
        reply_.violations.push_back("readBody again after the browser's body failed");
        return request_.readFailResult;
    }
    const uint64_t done = reply_.bodyBytesRead;
    // Checked before the end of the body, so a readFailAt equal to the body's length fails instead
    // of ending normally. A larger one is not reached.
    if (request_.readFailAt >= 0 && done >= static_cast<uint64_t>(request_.readFailAt)) {
        reply_.readFailed = true;
        return request_.readFailResult;
    }
    if (done >= bodyLength_) {
        if (reply_.readEnded) {
            reply_.violations.push_back("readBody again after the end of the body");
        }
        reply_.readEnded = true;
        return request_.readEndResult;
    }
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), bodyLength_ - done);
    if (request_.readPiece > 0) {
        n = std::min<uint64_t>(n, static_cast<uint64_t>(request_.readPiece));
    }
    if (request_.readFailAt >= 0) {
        // Cuts the piece so that the failure falls exactly at readFailAt: with 6 and pieces of 4,
        // the reads give 4, then 2, then the failure. The check above ensures done is below
        // readFailAt, so the subtraction cannot wrap.
        n = std::min<uint64_t>(n, static_cast<uint64_t>(request_.readFailAt) - done);
    }
    // The pattern is filled from the absolute offset, so the content does not depend on how the
    // reads are split.
    if (request_.generatedBodyBytes > 0) {
        vxTestPatternFill(done, buffer, static_cast<size_t>(n));
    } else {
        memcpy(buffer, request_.body.data() + done, static_cast<size_t>(n));
    }
    reply_.bodyBytesRead += n;
    *bytesRead = static_cast<int>(n);
    return 0;
}

int VxFakeExchange::writeHeaders(HtResponse *response)
{
    reply_.writeHeadersCalls++;
    // A repeated call is recorded as a violation, yet still replaces the status and headers kept
    // from the earlier one.
    if (reply_.writeHeadersCalls > 1) {
        reply_.violations.push_back("writeHeaders called " +
                                    std::to_string(reply_.writeHeadersCalls) + " times");
    }
    if (response == nullptr) {
        reply_.violations.push_back("writeHeaders without a response");
        return 7;
    }
    reply_.status = htresponseGetReturnCode(response);
    const char *reason = htresponseGetMessage(response);
    reply_.reason = reason != nullptr ? reason : "";
    const char *protocol = htresponseGetProtocol(response);
    reply_.protocol = protocol != nullptr ? protocol : "";
    reply_.headers.clear();
    const int count = htresponseGetNumHeaders(response);
    for (int i = 0; i < count; ++i) {
        const HtHeader *h = htresponseGetHeaderAtIndex(response, i);
        if (h == nullptr || htheaderGetName(h) == nullptr) {
            reply_.violations.push_back("response header slot " + std::to_string(i) + " of " +
                                        std::to_string(count) + " is empty");
            continue;
        }
        const char *value = htheaderGetValue(h);
        reply_.headers.emplace_back(htheaderGetName(h), value != nullptr ? value : "");
    }
    return request_.writeHeadersResult;
}

int VxFakeExchange::writeBody(const char *buffer, int length, bool flush)
{
    if (reply_.writeHeadersCalls == 0) {
        reply_.violations.push_back("writeBody before writeHeaders");
    }
    // Tested before the buffer and the failure state, so an empty write succeeds even with a null
    // buffer or after a failed write, and adds no piece.
    if (length == 0) {
        reply_.emptyWrites++;
        return 0;
    }
    if (length < 0 || buffer == nullptr) {
        reply_.violations.push_back("writeBody with length " + std::to_string(length) +
                                    (buffer == nullptr ? " and no buffer" : ""));
        return 7;
    }
    // Writing on after a failure is counted but is not a violation; the same failure is returned.
    if (reply_.writeFailed) {
        reply_.writesAfterFailure++;
        return request_.writeFailResult;
    }
    size_t n = static_cast<size_t>(length);
    bool fails = false;
    // Only the bytes up to writeFailAt are accepted. With writeFailAt 10 and 8 bytes already
    // taken, a write of 5 keeps 2 and fails. A write that ends exactly at the limit succeeds, and
    // the next non-empty one fails.
    if (request_.writeFailAt >= 0) {
        const uint64_t room =
                static_cast<uint64_t>(request_.writeFailAt) -
                std::min<uint64_t>(reply_.bodyLength, static_cast<uint64_t>(request_.writeFailAt));
        if (room < n) {
            n = static_cast<size_t>(room);
            fails = true;
        }
    }
    // Without keepBody, large bodies can still be verified through the length and the running
    // checksum.
    if (request_.keepBody) {
        reply_.body.append(buffer, n);
    }
    reply_.bodyLength += n;
    reply_.bodyChecksum = vxTestChecksum(reply_.bodyChecksum, buffer, n);
    // Records the length asked for, which exceeds the bytes accepted when this write fails.
    reply_.pieces.push_back(length);
    if (fails) {
        reply_.writeFailed = true;
        return request_.writeFailResult;
    }
    if (flush) {
        reply_.flushes++;
    } else {
        reply_.heldPieces++;
        reply_.unflushed = true;
    }
    return 0;
}

// The flush is counted even after a failed write, whose failure result is then returned again.
int VxFakeExchange::flushBody()
{
    if (reply_.writeHeadersCalls == 0) {
        reply_.violations.push_back("flushBody before writeHeaders");
    }
    reply_.flushes++;
    reply_.unflushed = false;
    return reply_.writeFailed ? request_.writeFailResult : 0;
}

int VxFakeExchange::setStatus(int status)
{
    // Copies transportInfo as it stands at this call, since later steps may change it. strnlen
    // bounds the copy to the array in case it holds no terminator.
    reply_.statuses.emplace_back(
            status, std::string(info_.transportInfo,
                                strnlen(info_.transportInfo, sizeof info_.transportInfo)));
    return 0;
}

// A copy of an exchange's RequestInfo does not match, because its address differs from that of
// info_.
VxFakeExchange *vxFakeServerExchangeOf(RequestInfo *info)
{
    if (info == nullptr || info->callbackArg == nullptr) {
        return nullptr;
    }
    // The RequestInfo must be the one inside the exchange its argument names; only then is
    // the exchange's memory read.
    auto *e = static_cast<VxFakeExchange *>(info->callbackArg);
    return &e->info_ == info && e->magic_ == VxFakeExchange::MAGIC ? e : nullptr;
}

VxCallbacks *vxFakeServerCallbacks()
{
    return &fakeTable;
}

int vxFakeServerStrayCalls()
{
    return strayCalls.load(std::memory_order_relaxed);
}

// The former table is saved in the initialiser, before the body replaces it. Nested scopes must
// end in reverse order, or an older table would be left installed.
VxFakeCallbacksScope::VxFakeCallbacksScope(VxCallbacks *table) : previous_(vxCallbacks)
{
    vxCallbacks = table;
}

VxFakeCallbacksScope::~VxFakeCallbacksScope()
{
    vxCallbacks = previous_;
}

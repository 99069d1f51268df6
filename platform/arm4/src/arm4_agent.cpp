// The project's ARM 4.0 agent: it keeps the applications, transaction types and running
// transactions of one process, and writes one JSON line per finished transaction.
//
// Environment:
//   VX_ARM4_RECORD  file that gets one line per stopped or reported transaction
//   VX_ARM4_CALLS   file that gets one line per call: "<function> rc=<n> pid=<pid> key=value..."
//   VX_ARM4_FAIL    "name:-1,name:+1,...": the named functions return that result; a negative
//                   one before doing anything, a positive one after doing their work
// Each is read at every call, so a process can switch files; the files are opened for
// appending and every line is one write, so the processes of a web server can share them.
//
// All state is behind one mutex (file writes behind one per file): any thread may call any
// function. Ids are derived from the names and identities, so every process of a server
// registers the same application under the same id. Handles and correlators are per process.
#include <arm4.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// This agent's result codes besides the standard's 0.
constexpr arm_error_t E_ARGUMENT = -101;       // a required pointer is none or a text is too long
constexpr arm_error_t E_UNKNOWN_ID = -102;     // the application or transaction id is not known
constexpr arm_error_t E_UNKNOWN_HANDLE = -103; // the handle is not known (or already stopped)
constexpr arm_error_t E_STATUS = -104;         // a transaction status outside 0..3
constexpr arm_error_t E_INTERNAL = -105;       // out of memory, or any other failure inside
constexpr arm_error_t E_CHARSET = -106;        // a character set this agent does not write
constexpr arm_error_t W_PARENT_IGNORED = 2;    // the parent correlator was not usable

// One row of the table that arm_get_error_message searches. Codes come in both signs, since errors
// are negative and warnings positive, so a code cannot serve as an array index and the lookup
// compares each row.
struct ErrorText {
    arm_error_t code;
    const char *text;
};
// A result code added above needs a row here, or arm_get_error_message answers it with its
// fallback text. The texts are plain ASCII, which is why the same bytes serve both character sets
// that function accepts.
constexpr ErrorText errorTexts[] = {
        {0, "no error"},
        {E_ARGUMENT, "a required argument is missing or too long"},
        {E_UNKNOWN_ID, "the application or transaction id is not registered"},
        {E_UNKNOWN_HANDLE, "the handle is not known to this process"},
        {E_STATUS, "the transaction status is not one of 0 to 3"},
        {E_INTERNAL, "the agent failed internally"},
        {E_CHARSET, "the character set is not supported"},
        {W_PARENT_IGNORED, "the parent correlator was not usable and was ignored"},
};

// Our correlators: 2 bytes total length (network order), format, flags, process id, sequence
// number of the process and the process's start second, all big-endian: 20 bytes.
constexpr int CORR_LENGTH = 20;
// makeCorrelator writes this into byte 2. parentText does not compare it, so a parent made by a
// different agent with another format byte is still accepted and recorded.
constexpr uint8_t CORR_FORMAT = 1;
// Bits of byte 3 of a correlator. makeCorrelator sets the application bit when the caller passes
// ARM_FLAG_TRACE_REQUEST and leaves the agent bit clear; arm_get_correlator_flags can report both,
// for instance from a correlator that came from elsewhere.
constexpr uint8_t CORR_FLAG_APP_TRACE = 0x01;
constexpr uint8_t CORR_FLAG_AGENT_TRACE = 0x02;
// The smallest correlator this agent accepts as a parent: the length and two more bytes.
constexpr int CORR_MIN_PARENT = 4;

using IdKey = std::pair<uint64_t, uint64_t>;

// Turns the 16 bytes into a pair that std::map can order. idOf is the exact inverse, so an id
// handed to a caller finds its entry again when it comes back.
IdKey keyOf(const arm_id_t &id)
{
    return {id.id_u.uint64[0], id.id_u.uint64[1]};
}

arm_id_t idOf(IdKey key)
{
    arm_id_t id{};
    id.id_u.uint64[0] = key.first;
    id.id_u.uint64[1] = key.second;
    return id;
}

// The 64-bit FNV-1a hash. The second parameter lets a hash continue from an earlier one:
// fnv1a("b", fnv1a("a")) equals fnv1a("ab"). The result depends on nothing but the bytes, which is
// what gives separate processes equal ids for equal names; a per-process seed would break that.
uint64_t fnv1a(std::string_view text, uint64_t hash = 14695981039346656037ULL)
{
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

// The clock for durations: setting the system time does not make it jump, so differences between
// two readings are usable as response and blocked times. Its zero point is arbitrary, so the
// values say nothing about the calendar; wallUs supplies that.
int64_t monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Calendar time in microseconds since 1970, used for the stop stamp of a record. It can jump when
// the clock is set, so durations are not computed from two of these readings.
int64_t wallUs()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Two upper-case digits for each byte, high half first: 0x1F becomes "1F". The result has exactly
// twice as many characters as the input has bytes, and an empty input gives an empty string.
std::string hex(const uint8_t *bytes, size_t length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// 32 digits in the memory order of the bytes. For an id made by idOf on a little-endian machine,
// the low byte of each hash half therefore comes first: a first half of 1 starts with "01" and
// continues with zeros.
std::string idText(const arm_id_t &id)
{
    return hex(id.id_u.uint8, sizeof id.id_u.uint8);
}

// Reads the first two bytes as a big-endian number: 00 14 gives 20. The bytes may come from
// another agent, so the result can be anything from 0 to 65535, and callers compare it with their
// own limits before relying on it.
int correlatorLength(const arm_correlator_t &correlator)
{
    return (correlator.opaque[0] << 8) | correlator.opaque[1];
}

// Text that can stand in a JSON string: quotes, backslashes, control bytes and bytes above
// 0x7E as escapes, so every line is plain ASCII.
void appendJsonString(std::string &out, const char *text)
{
    // A null pointer becomes the bare word null, without quotes, so a reader of the record can
    // tell an absent value from an empty text, which becomes "".
    if (text == nullptr) {
        out += "null";
        return;
    }
    out += '"';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p > 0x7E) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", *p);
            out += escape;
        } else {
            out += static_cast<char>(*p);
        }
    }
    out += '"';
}

// Goes through the C string, so text would end at an embedded NUL. The strings kept in the state
// are built from C strings or hex digits and hold none.
void appendJsonString(std::string &out, const std::string &text)
{
    appendJsonString(out, text.c_str());
}

// A value of the call log: bytes that would split the line or the field as %XX.
std::string callValue(const char *text)
{
    // A lone dash marks a null pointer, as opposed to the "%00" that an empty text gets at the end
    // of this function.
    if (text == nullptr) {
        return "-";
    }
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p <= 0x20 || *p >= 0x7F || *p == '%') {
            // Three characters and the NUL fill this buffer exactly: a space becomes %20. The
            // percent sign is escaped too, as %25, so every percent sign in a value starts an
            // escape and the text can be decoded again.
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", *p);
            out += escape;
        } else {
            out += static_cast<char>(*p);
        }
    }
    // An empty value would leave nothing after the equals sign. "%00" cannot come from a real
    // text, because a C string holds no NUL and a literal percent sign has already become %25.
    return out.empty() ? std::string("%00") : out;
}

// ---- Output files ----

struct Sink {
    // Keeps the name of the environment variable, not its value; the value is looked up again at
    // each write. The pointer is stored as it is, so it must outlive the sink, as the string
    // literals used below do.
    explicit Sink(const char *name) : variable(name)
    {
    }
    const char *variable;
    std::mutex mutex;
    std::string path; // of the open file; under mutex
    int fd = -1;      // under mutex

    // Reads the environment without taking the mutex. CallLine asks this once at its start, to
    // skip building text that nobody wants. An empty value counts as unset.
    bool enabled() const
    {
        const char *name = getenv(variable);
        return name != nullptr && name[0] != '\0';
    }

    // Reopens when the variable names another path than the open file, and also after an earlier
    // open failed, so a file that becomes writable later is picked up by the next line. Failures
    // are silent: the line is lost and the instrumented application's result does not change.
    void write(const std::string &line)
    {
        const char *name = getenv(variable);
        if (name == nullptr || name[0] == '\0') {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex);
        if (fd < 0 || path != name) {
            if (fd >= 0) {
                close(fd);
            }
            path = name;
            // O_APPEND makes each write land at the current end of the file, even when other
            // processes write to it too. O_CLOEXEC keeps the descriptor out of programs the host
            // process executes.
            fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (fd < 0) {
            return;
        }
        // Normally one pass. The loop continues after a short write or an interrupted one, and
        // gives up on any other error, which may leave part of the line in the file. The leading
        // :: is needed because the member function has the same name as the system call.
        const char *data = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
};

Sink records("VX_ARM4_RECORD");
Sink calls("VX_ARM4_CALLS");

// The result the fail switch sets for `function`, 0 when none.
arm_error_t injectedResult(std::string_view function)
{
    const char *switches = getenv("VX_ARM4_FAIL");
    if (switches == nullptr) {
        return 0;
    }
    // Takes one comma-separated item per round. With "a:-1,b:+1" and function b, the first round
    // leaves "b:+1" in rest and skips the item for a; the second finds the name and returns 1. The
    // first matching item wins, and an item without a colon is passed over.
    std::string_view rest(switches);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        size_t colon = item.find(':');
        if (colon == std::string_view::npos || item.substr(0, colon) != function) {
            continue;
        }
        // strtol needs a terminated string, which a view into the middle of the variable is not.
        // It accepts the leading plus sign, and a value without digits gives 0, the same as no
        // switch.
        std::string value(item.substr(colon + 1));
        return static_cast<arm_error_t>(strtol(value.c_str(), nullptr, 10));
    }
    return 0;
}

// One line of the call log, built while the call runs and written when it returns.
class CallLine
{
  public:
    // Whether the log is on is decided once per call, so a line is either collected from the first
    // field on or not at all. With the log off, the add methods do no formatting or allocation.
    explicit CallLine(const char *function) : function_(function), enabled_(calls.enabled())
    {
    }
    void add(const char *key, int64_t value)
    {
        if (enabled_) {
            fields_ += ' ';
            fields_ += key;
            fields_ += '=';
            fields_ += std::to_string(value);
        }
    }
    void add(const char *key, const char *value)
    {
        if (enabled_) {
            fields_ += ' ';
            fields_ += key;
            fields_ += '=';
            fields_ += callValue(value);
        }
    }
    void add(const char *key, const std::string &value)
    {
        add(key, value.c_str());
    }
    // Result and process id come first and the collected fields after them, although the fields
    // were gathered earlier. run calls this after the body has returned, when the body's lock on
    // the state has been released, so the file write does not hold up other calls.
    void finish(arm_error_t rc)
    {
        if (enabled_) {
            calls.write(std::string(function_) + " rc=" + std::to_string(rc) +
                        " pid=" + std::to_string(getpid()) + fields_ + "\n");
        }
    }

  private:
    const char *function_;
    bool enabled_;
    std::string fields_;
};

// ---- State ----

struct Application {
    std::string name;
    std::vector<std::string> contextNames;
};

// One started application, found by its handle. It refers to the application by id, not by
// pointer, so registering the application again under the same id leaves running instances valid.
struct Instance {
    IdKey app;
    std::string group;
    std::string instance;
};

// The context names are kept in registration order, because takeContext matches the values of a
// start to them by position.
struct TransactionType {
    IdKey app;
    std::string name;
    std::vector<std::string> contextNames;
};

// What is known of a running transaction. The context holds copies of names and values, so
// registering the type again later does not alter them; the type's own name is looked up when the
// record is written.
struct Transaction {
    arm_app_start_handle_t app;
    IdKey type;
    std::string parent;                                       // hex, empty without one
    std::string correlator;                                   // hex
    std::vector<std::pair<std::string, std::string>> context; // names with values given
    std::string uri;
    bool hasUri;
    int64_t startNs; // monotonic
    int64_t blockedNs;
    int blocks;
    std::map<arm_tran_block_handle_t, int64_t> openBlocks; // block handle -> monotonic start
};

// The maps refer to each other by id or handle, so an entry can disappear while others still
// mention it; recordLine copes with that. Every access to the maps and counters is made with the
// mutex held.
struct State {
    std::mutex mutex;
    std::map<IdKey, Application> applications;
    std::map<arm_app_start_handle_t, Instance> instances;
    std::map<IdKey, TransactionType> types;
    std::map<arm_tran_start_handle_t, Transaction> transactions;
    // A single counter serves application, transaction and block handles, so two kinds do not
    // share a value, and 0 is not handed out. A transaction handle passed where an application
    // handle is expected is thus reported as unknown.
    int64_t nextHandle = 1;
    uint64_t nextCorrelator = 1;
    // Taken once at load and put in each correlator. It tells two processes apart when the system
    // gives the second one the process id of the first.
    uint32_t startSecond = static_cast<uint32_t>(time(nullptr));
};

State state;

// A fork taken while another thread holds a lock would leave it held in the child.
void lockAll()
{
    // No other code here holds two of these mutexes at once: records and calls are written after
    // the state lock has been released. Code that starts to nest them must keep this order, state
    // first, or a fork could deadlock with it.
    state.mutex.lock();
    records.mutex.lock();
    calls.mutex.lock();
}
void unlockAll()
{
    calls.mutex.unlock();
    records.mutex.unlock();
    state.mutex.unlock();
}
// Registers the handlers when the library is loaded. The first runs before the fork and takes the
// locks; the other two release them in the parent and in the child. The child's only thread is a
// copy of the one that locked, so it may unlock them.
struct ForkGuard {
    ForkGuard()
    {
        pthread_atfork(lockAll, unlockAll, unlockAll);
    }
} forkGuard;

// Fills from the last byte backwards with the low eight bits each time: the value 258 in 4 bytes
// gives 00 00 01 02. Bits that do not fit are dropped.
void putBigEndian(uint8_t *out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

// A new correlator of this process. Caller holds state.mutex.
void makeCorrelator(arm_correlator_t *out, arm_int32_t flags)
{
    // Only the first 20 bytes of the 512 are written; the rest of a caller's buffer stays as it
    // was. The length field in the first two bytes becomes 00 14.
    memset(out->opaque, 0, CORR_LENGTH);
    putBigEndian(out->opaque, CORR_LENGTH, 2);
    out->opaque[2] = CORR_FORMAT;
    out->opaque[3] = (flags & ARM_FLAG_TRACE_REQUEST) != 0 ? CORR_FLAG_APP_TRACE : 0;
    // The process id is asked for each time, since a forked child inherits the sequence counter of
    // its parent. Both may then use the same next number, and this field keeps their correlators
    // different.
    putBigEndian(out->opaque + 4, static_cast<uint32_t>(getpid()), 4);
    putBigEndian(out->opaque + 8, state.nextCorrelator++, 8);
    putBigEndian(out->opaque + 16, state.startSecond, 4);
}

// The parent as hex, or empty when it is absent or its length is not usable.
std::string parentText(const arm_correlator_t *parent, bool *ignored)
{
    *ignored = false;
    if (parent == nullptr) {
        return {};
    }
    // The length is all that is checked, so correlators of other agents pass. Lengths from 4 to
    // 512 are usable: 3 sets the ignored flag, and so does 513, which would read past the
    // structure. An absent parent is no fault and leaves the flag clear, so the caller gets no
    // warning for it.
    int length = correlatorLength(*parent);
    if (length < CORR_MIN_PARENT || length > ARM_CORR_MAX_LENGTH) {
        *ignored = true;
        return {};
    }
    return hex(parent->opaque, static_cast<size_t>(length));
}

// Returns the first sub-buffer of the wanted format, or null. The cast relies on every sub-buffer
// structure having the header as its first member, and on T being the structure that belongs to
// the format; the compiler cannot check that pairing, so callers must.
template <typename T>
const T *findSubbuffer(const arm_buffer4_t *buffer, arm_subbuffer_format_t format)
{
    if (buffer == nullptr || buffer->subbuffer_array == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < buffer->count; ++i) {
        const arm_subbuffer_t *sub = buffer->subbuffer_array[i];
        if (sub != nullptr && sub->format == format) {
            return reinterpret_cast<const T *>(sub);
        }
    }
    return nullptr;
}

std::vector<std::string> namesOf(const arm_char_t *const *names, int count)
{
    std::vector<std::string> out;
    // A null name becomes an empty string instead of being skipped, because a skipped one would
    // shift all later names against their values. More than 20 names are cut off without an error,
    // and a null array or a count of zero or less gives an empty list.
    for (int i = 0; names != nullptr && i < count && i < ARM_PROPERTY_MAX_COUNT; ++i) {
        out.emplace_back(names[i] != nullptr ? names[i] : "");
    }
    return out;
}

// The limit counts bytes before the terminating NUL, not characters: 127 are accepted and 128 are
// refused. An empty name counts as missing.
bool nameUsable(const char *name)
{
    return name != nullptr && name[0] != '\0' && strlen(name) <= ARM_NAME_MAX_CHARS;
}

const char *statusName(arm_tran_status_t status)
{
    // The status is used as an index without a check, so it must be in 0 to 3.
    // arm_stop_transaction and arm_report_transaction both refuse other values before they get
    // this far.
    static constexpr const char *names[] = {"GOOD", "ABORTED", "FAILED", "UNKNOWN"};
    return names[status];
}

// The record line of a finished transaction. Caller holds state.mutex.
std::string recordLine(const Transaction &t, arm_tran_status_t status, int64_t responseNs,
                       int64_t stopUs)
{
    // Each of the three lookups may find nothing, and the line then says null for those fields.
    // That happens to group and instance when arm_stop_application ran while the transaction was
    // still open.
    const Instance *instance = nullptr;
    if (auto it = state.instances.find(t.app); it != state.instances.end()) {
        instance = &it->second;
    }
    const TransactionType *type = nullptr;
    if (auto it = state.types.find(t.type); it != state.types.end()) {
        type = &it->second;
    }
    const Application *application = nullptr;
    if (type != nullptr) {
        if (auto it = state.applications.find(type->app); it != state.applications.end()) {
            application = &it->second;
        }
    }
    std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"application\":";
    appendJsonString(line, application != nullptr ? application->name.c_str() : nullptr);
    line += ",\"group\":";
    appendJsonString(line, instance != nullptr ? instance->group.c_str() : nullptr);
    line += ",\"instance\":";
    appendJsonString(line, instance != nullptr ? instance->instance.c_str() : nullptr);
    line += ",\"transaction\":";
    appendJsonString(line, type != nullptr ? type->name.c_str() : nullptr);
    line += ",\"context\":{";
    for (size_t i = 0; i < t.context.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        appendJsonString(line, t.context[i].first);
        line += ':';
        appendJsonString(line, t.context[i].second);
    }
    line += "},\"uri\":";
    appendJsonString(line, t.hasUri ? t.uri.c_str() : nullptr);
    line += ",\"parent\":";
    appendJsonString(line, t.parent.empty() ? nullptr : t.parent.c_str());
    line += ",\"correlator\":";
    appendJsonString(line, t.correlator.empty() ? nullptr : t.correlator.c_str());
    // The start is computed back from the stop, so start, stop and response agree exactly even if
    // the system clock was set meanwhile. With stopUs 5000000 and a response of 1234567 ns,
    // responseUs is 1234 and start_us is 4998766.
    int64_t responseUs = responseNs / 1000;
    line += ",\"start_us\":" + std::to_string(stopUs - responseUs) +
            ",\"stop_us\":" + std::to_string(stopUs) +
            ",\"response_us\":" + std::to_string(responseUs) +
            ",\"blocked_us\":" + std::to_string(t.blockedNs / 1000) +
            ",\"blocks\":" + std::to_string(t.blocks) + ",\"status\":\"" + statusName(status) +
            "\"}\n";
    return line;
}

// Runs one entry point: the fail switch first, the call log line last, no exception out.
template <typename Body>
arm_error_t run(const char *function, Body body) noexcept
{
    // The callers are C code that cannot take a C++ exception, so a failed allocation ends here as
    // a result code. In that case the call gets no log line.
    try {
        CallLine line(function);
        arm_error_t injected = injectedResult(function);
        // The entry points put their work in a lambda so that each early return still comes back
        // here and is logged. A negative injected result skips the body altogether, so its log
        // line has no fields of the call.
        arm_error_t rc = injected < 0 ? injected : body(line);
        // A positive injected result replaces success only. An error from the body, or its own
        // warning about the parent, is returned as it is.
        if (rc == 0 && injected > 0) {
            rc = injected;
        }
        line.finish(rc);
        return rc;
    } catch (...) {
        return E_INTERNAL;
    }
}

// Context values of a start: paired with the type's names by position.
void takeContext(Transaction &t, const TransactionType &type, const arm_buffer4_t *buffer)
{
    const auto *context =
            findSubbuffer<arm_subbuffer_tran_context_t>(buffer, ARM_SUBBUFFER_TRAN_CONTEXT);
    t.hasUri = false;
    if (context == nullptr) {
        return;
    }
    // Stops at the shorter of the two lists. With names A, B, C and values x, null, z, the pairs
    // are A=x and C=z: the null is left out, but the position still advances. Values beyond the
    // registered names are dropped.
    for (int i = 0; context->context_value_array != nullptr && i < context->context_value_count &&
                    i < static_cast<int>(type.contextNames.size());
         ++i) {
        const char *value = context->context_value_array[i];
        if (value != nullptr) {
            t.context.emplace_back(type.contextNames[i], value);
        }
    }
    // hasUri keeps an empty URI apart from an absent one; the record shows "" for the first and
    // null for the second.
    if (context->uri != nullptr) {
        t.uri = context->uri;
        t.hasUri = true;
    }
}

} // namespace

extern "C" {

ARM4_API arm_error_t arm_register_application(const arm_char_t *app_name,
                                              const arm_id_t *input_app_id, arm_int32_t flags,
                                              const arm_buffer4_t *buffer4, arm_id_t *output_app_id)
{
    return run("arm_register_application", [&](CallLine &line) -> arm_error_t {
        line.add("name", app_name);
        line.add("flags", flags);
        if (!nameUsable(app_name) || output_app_id == nullptr) {
            return E_ARGUMENT;
        }
        Application app{app_name, {}};
        std::string identity;
        const auto *sub =
                findSubbuffer<arm_subbuffer_app_identity_t>(buffer4, ARM_SUBBUFFER_APP_IDENTITY);
        if (sub != nullptr) {
            // Joins the properties in the given order, so {Port, 80} and {Host, a} give
            // "Port=80;Host=a;". The order counts: the same properties in another order give
            // another text and so another application id.
            for (int i = 0; sub->identity_property_array != nullptr &&
                            i < sub->identity_property_count && i < ARM_PROPERTY_MAX_COUNT;
                 ++i) {
                const arm_property_t &p = sub->identity_property_array[i];
                identity += std::string(p.name != nullptr ? p.name : "") + "=" +
                            (p.value != nullptr ? p.value : "") + ";";
            }
            app.contextNames = namesOf(sub->context_name_array, sub->context_name_count);
        }
        line.add("identity", identity);
        // An id supplied by the caller is used unchanged. Otherwise the first half hashes
        // "application:" followed by the name and the second half hashes the identity text, so
        // equal names with different properties become different applications.
        IdKey key = input_app_id != nullptr
                            ? keyOf(*input_app_id)
                            : IdKey{fnv1a(app_name, fnv1a("application:")), fnv1a(identity)};
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            // Registering again under the same id replaces the name and context names. Instances
            // and transaction types refer to the id and stay in place.
            state.applications[key] = std::move(app);
        }
        *output_app_id = idOf(key);
        line.add("app_id", idText(*output_app_id));
        return 0;
    });
}

ARM4_API arm_error_t arm_destroy_application(const arm_id_t *app_id, arm_int32_t flags,
                                             const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_destroy_application", [&](CallLine &line) -> arm_error_t {
        line.add("flags", flags);
        if (app_id == nullptr) {
            return E_ARGUMENT;
        }
        line.add("app_id", idText(*app_id));
        IdKey key = keyOf(*app_id);
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.applications.erase(key) == 0) {
            return E_UNKNOWN_ID;
        }
        std::erase_if(state.types, [&](const auto &entry) { return entry.second.app == key; });
        // This must come before the sweep over the transactions, which recognises the ones to drop
        // by their instance no longer being in the map.
        std::erase_if(state.instances, [&](const auto &entry) { return entry.second.app == key; });
        // Transactions of the application's instances end unreported.
        std::erase_if(state.transactions, [&](const auto &entry) {
            return state.instances.count(entry.second.app) == 0;
        });
        return 0;
    });
}

ARM4_API arm_error_t arm_start_application(const arm_id_t *app_id, const arm_char_t *app_group,
                                           const arm_char_t *app_instance, arm_int32_t flags,
                                           const arm_buffer4_t * /*buffer4*/,
                                           arm_app_start_handle_t *app_handle)
{
    return run("arm_start_application", [&](CallLine &line) -> arm_error_t {
        line.add("group", app_group);
        line.add("instance", app_instance);
        line.add("flags", flags);
        if (app_id == nullptr || app_handle == nullptr) {
            return E_ARGUMENT;
        }
        line.add("app_id", idText(*app_id));
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.applications.count(keyOf(*app_id)) == 0) {
            return E_UNKNOWN_ID;
        }
        arm_app_start_handle_t handle = state.nextHandle++;
        // Null group and instance names are stored as empty strings, so the record shows "" for
        // them while the application is running. The same application may be started several
        // times; each start gets a handle of its own.
        state.instances[handle] = Instance{keyOf(*app_id), app_group != nullptr ? app_group : "",
                                           app_instance != nullptr ? app_instance : ""};
        *app_handle = handle;
        line.add("app", handle);
        return 0;
    });
}

ARM4_API arm_error_t arm_stop_application(arm_app_start_handle_t app_handle, arm_int32_t flags,
                                          const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_stop_application", [&](CallLine &line) -> arm_error_t {
        line.add("app", app_handle);
        line.add("flags", flags);
        std::lock_guard<std::mutex> guard(state.mutex);
        // Removes the instance and nothing else. Transactions still open under it can be stopped
        // afterwards, and their records then have null for group and instance. A second stop of
        // the same handle gets the unknown-handle error.
        return state.instances.erase(app_handle) == 1 ? 0 : E_UNKNOWN_HANDLE;
    });
}

ARM4_API arm_error_t arm_register_transaction(const arm_id_t *app_id, const arm_char_t *tran_name,
                                              const arm_id_t *input_tran_id, arm_int32_t flags,
                                              const arm_buffer4_t *buffer4,
                                              arm_id_t *output_tran_id)
{
    return run("arm_register_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("name", tran_name);
        line.add("flags", flags);
        if (app_id == nullptr || !nameUsable(tran_name) || output_tran_id == nullptr) {
            return E_ARGUMENT;
        }
        line.add("app_id", idText(*app_id));
        TransactionType type{keyOf(*app_id), tran_name, {}};
        const auto *sub =
                findSubbuffer<arm_subbuffer_tran_identity_t>(buffer4, ARM_SUBBUFFER_TRAN_IDENTITY);
        std::string names;
        if (sub != nullptr) {
            type.contextNames = namesOf(sub->context_name_array, sub->context_name_count);
            for (const std::string &n : type.contextNames) {
                names += n + ",";
            }
        }
        line.add("context", names);
        // The application's id text goes into the first hash ahead of the name, so the same
        // transaction name in two applications gives two ids. The context names form the second
        // half: changing the names, or their order, makes a new type.
        IdKey key = input_tran_id != nullptr
                            ? keyOf(*input_tran_id)
                            : IdKey{fnv1a(tran_name, fnv1a(idText(*app_id))), fnv1a(names)};
        {
            // The block limits the lock to the check and the insert. The early return releases it
            // as well, before run writes the log line.
            std::lock_guard<std::mutex> guard(state.mutex);
            if (state.applications.count(type.app) == 0) {
                return E_UNKNOWN_ID;
            }
            state.types[key] = std::move(type);
        }
        *output_tran_id = idOf(key);
        line.add("tran_id", idText(*output_tran_id));
        return 0;
    });
}

ARM4_API arm_error_t arm_start_transaction(arm_app_start_handle_t app_handle,
                                           const arm_id_t *tran_id,
                                           const arm_correlator_t *parent_correlator,
                                           arm_int32_t flags, const arm_buffer4_t *buffer4,
                                           arm_tran_start_handle_t *tran_handle,
                                           arm_correlator_t *current_correlator)
{
    return run("arm_start_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("app", app_handle);
        line.add("flags", flags);
        if (tran_id == nullptr || tran_handle == nullptr) {
            return E_ARGUMENT;
        }
        // Read before waiting for the mutex, so time spent waiting there counts as part of the
        // transaction instead of being lost from it.
        int64_t now = monotonicNs();
        bool ignored = false;
        Transaction t{};
        t.app = app_handle;
        t.type = keyOf(*tran_id);
        t.parent = parentText(parent_correlator, &ignored);
        const auto *arrival =
                findSubbuffer<arm_subbuffer_arrival_time_t>(buffer4, ARM_SUBBUFFER_ARRIVAL_TIME);
        // An arrival time from the future (another clock) would give a negative response time.
        t.startNs = arrival != nullptr && arrival->opaque_time <= now ? arrival->opaque_time : now;
        arm_correlator_t current{};
        std::lock_guard<std::mutex> guard(state.mutex);
        // The iterator stays valid because the lock is held until the lambda returns. Nothing is
        // stored and no handle or sequence number is used up before both checks have passed, so a
        // refused start leaves the state as it was.
        auto type = state.types.find(t.type);
        if (state.instances.count(app_handle) == 0) {
            return E_UNKNOWN_HANDLE;
        }
        if (type == state.types.end()) {
            return E_UNKNOWN_ID;
        }
        takeContext(t, type->second, buffer4);
        makeCorrelator(&current, flags);
        t.correlator = hex(current.opaque, CORR_LENGTH);
        arm_tran_start_handle_t handle = state.nextHandle++;
        line.add("tran", handle);
        // These fields must be added before the transaction is moved into the map below; after the
        // move its strings can no longer be relied on.
        line.add("parent", t.parent.empty() ? nullptr : t.parent.c_str());
        line.add("correlator", t.correlator);
        line.add("uri", t.hasUri ? t.uri.c_str() : nullptr);
        for (const auto &[name, value] : t.context) {
            line.add(("ctx." + name).c_str(), value);
        }
        line.add("arrival", arrival != nullptr ? 1 : 0);
        state.transactions.emplace(handle, std::move(t));
        *tran_handle = handle;
        // The correlator output is optional, unlike the handle. The caller's buffer is written
        // after the transaction has been stored.
        if (current_correlator != nullptr) {
            memcpy(current_correlator->opaque, current.opaque, CORR_LENGTH);
        }
        return ignored ? W_PARENT_IGNORED : 0;
    });
}

ARM4_API arm_error_t arm_stop_transaction(arm_tran_start_handle_t tran_handle,
                                          arm_tran_status_t tran_status, arm_int32_t flags,
                                          const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_stop_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("status", tran_status);
        line.add("flags", flags);
        if (tran_status < ARM_STATUS_GOOD || tran_status > ARM_STATUS_UNKNOWN) {
            return E_STATUS;
        }
        // Taken before the lock, so a wait for other threads does not lengthen the measured
        // response time.
        int64_t now = monotonicNs();
        std::string record;
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            auto it = state.transactions.find(tran_handle);
            if (it == state.transactions.end()) {
                return E_UNKNOWN_HANDLE;
            }
            Transaction &t = it->second;
            // A block still open at the stop ends with it.
            for (const auto &[block, since] : t.openBlocks) {
                t.blockedNs += now - since;
            }
            // The line is built under the lock, since it reads the maps, and before the erase,
            // which destroys the transaction that t refers to. It is written to the file after the
            // lock is released, so a slow disk does not stop other threads from starting
            // transactions.
            record = recordLine(t, tran_status, now - t.startNs, wallUs());
            state.transactions.erase(it);
        }
        records.write(record);
        return 0;
    });
}

ARM4_API arm_error_t arm_update_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                            const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_update_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("flags", flags);
        std::lock_guard<std::mutex> guard(state.mutex);
        // Checks that the handle is known and changes nothing; the transaction's times are left
        // alone.
        return state.transactions.count(tran_handle) == 1 ? 0 : E_UNKNOWN_HANDLE;
    });
}

ARM4_API arm_error_t arm_discard_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                             const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_discard_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("flags", flags);
        std::lock_guard<std::mutex> guard(state.mutex);
        // Forgets the transaction without writing a record. A later stop with this handle gets the
        // unknown-handle error.
        return state.transactions.erase(tran_handle) == 1 ? 0 : E_UNKNOWN_HANDLE;
    });
}

ARM4_API arm_error_t arm_block_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                           const arm_buffer4_t * /*buffer4*/,
                                           arm_tran_block_handle_t *block_handle)
{
    return run("arm_block_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("flags", flags);
        if (block_handle == nullptr) {
            return E_ARGUMENT;
        }
        int64_t now = monotonicNs();
        std::lock_guard<std::mutex> guard(state.mutex);
        auto it = state.transactions.find(tran_handle);
        if (it == state.transactions.end()) {
            return E_UNKNOWN_HANDLE;
        }
        arm_tran_block_handle_t block = state.nextHandle++;
        // Each block has its own entry and start time, so several can be open at once for one
        // transaction. The count goes up here and not at the unblock, so a block that is still
        // open at the stop is included.
        it->second.openBlocks[block] = now;
        ++it->second.blocks;
        *block_handle = block;
        line.add("block", block);
        return 0;
    });
}

ARM4_API arm_error_t arm_unblock_transaction(arm_tran_start_handle_t tran_handle,
                                             arm_tran_block_handle_t block_handle,
                                             arm_int32_t flags, const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_unblock_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("block", block_handle);
        line.add("flags", flags);
        int64_t now = monotonicNs();
        std::lock_guard<std::mutex> guard(state.mutex);
        auto it = state.transactions.find(tran_handle);
        if (it == state.transactions.end()) {
            return E_UNKNOWN_HANDLE;
        }
        // Blocks are searched within the given transaction, so a block handle of another
        // transaction is refused, and so is a second unblock with the same handle.
        auto block = it->second.openBlocks.find(block_handle);
        if (block == it->second.openBlocks.end()) {
            return E_UNKNOWN_HANDLE;
        }
        it->second.blockedNs += now - block->second;
        it->second.openBlocks.erase(block);
        return 0;
    });
}

ARM4_API arm_error_t arm_bind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                     const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_bind_thread", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("flags", flags);
        std::lock_guard<std::mutex> guard(state.mutex);
        // Only the handle is checked; no link between thread and transaction is kept.
        // arm_unbind_thread does the same, so it also succeeds without an earlier bind.
        return state.transactions.count(tran_handle) == 1 ? 0 : E_UNKNOWN_HANDLE;
    });
}

ARM4_API arm_error_t arm_unbind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                       const arm_buffer4_t * /*buffer4*/)
{
    return run("arm_unbind_thread", [&](CallLine &line) -> arm_error_t {
        line.add("tran", tran_handle);
        line.add("flags", flags);
        std::lock_guard<std::mutex> guard(state.mutex);
        return state.transactions.count(tran_handle) == 1 ? 0 : E_UNKNOWN_HANDLE;
    });
}

#ifndef ARM4_WITHOUT_REPORT_TRANSACTION
// Records a transaction that the caller timed itself. Nothing is added to the transactions map and
// no handle is given out, so there is nothing to stop later. Defining
// ARM4_WITHOUT_REPORT_TRANSACTION leaves this entry point out of the library.
ARM4_API arm_error_t arm_report_transaction(arm_app_start_handle_t app_handle,
                                            const arm_id_t *tran_id, arm_tran_status_t tran_status,
                                            arm_response_time_t response_time,
                                            arm_stop_time_t stop_time,
                                            const arm_correlator_t *parent_correlator,
                                            arm_correlator_t *current_correlator, arm_int32_t flags,
                                            const arm_buffer4_t *buffer4)
{
    return run("arm_report_transaction", [&](CallLine &line) -> arm_error_t {
        line.add("app", app_handle);
        line.add("status", tran_status);
        line.add("response_ns", response_time);
        line.add("flags", flags);
        if (tran_id == nullptr || response_time < 0) {
            return E_ARGUMENT;
        }
        if (tran_status < ARM_STATUS_GOOD || tran_status > ARM_STATUS_UNKNOWN) {
            return E_STATUS;
        }
        bool ignored = false;
        // The empty braces set the blocked time and the block count to zero, and a report has no
        // way to change them, so its record shows 0 for both.
        Transaction t{};
        t.app = app_handle;
        t.type = keyOf(*tran_id);
        t.parent = parentText(parent_correlator, &ignored);
        arm_correlator_t current{};
        std::string record;
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            auto type = state.types.find(t.type);
            if (state.instances.count(app_handle) == 0) {
                return E_UNKNOWN_HANDLE;
            }
            if (type == state.types.end()) {
                return E_UNKNOWN_ID;
            }
            takeContext(t, type->second, buffer4);
            makeCorrelator(&current, flags);
            t.correlator = hex(current.opaque, CORR_LENGTH);
            // Any negative stop time means now, which covers ARM_USE_CURRENT_TIME with its value
            // of -2. Other values are milliseconds and become microseconds: 1500 gives 1500000.
            int64_t stopUs = stop_time < 0 ? wallUs() : stop_time * 1000;
            record = recordLine(t, tran_status, response_time, stopUs);
        }
        line.add("correlator", t.correlator);
        if (current_correlator != nullptr) {
            memcpy(current_correlator->opaque, current.opaque, CORR_LENGTH);
        }
        records.write(record);
        return ignored ? W_PARENT_IGNORED : 0;
    });
}
#endif

ARM4_API arm_error_t arm_generate_correlator(arm_app_start_handle_t app_handle,
                                             const arm_id_t *tran_id,
                                             const arm_correlator_t * /*parent_correlator*/,
                                             arm_int32_t flags, const arm_buffer4_t * /*buffer4*/,
                                             arm_correlator_t *current_correlator)
{
    return run("arm_generate_correlator", [&](CallLine &line) -> arm_error_t {
        line.add("app", app_handle);
        line.add("flags", flags);
        if (tran_id == nullptr || current_correlator == nullptr) {
            return E_ARGUMENT;
        }
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.instances.count(app_handle) == 0) {
            return E_UNKNOWN_HANDLE;
        }
        if (state.types.count(keyOf(*tran_id)) == 0) {
            return E_UNKNOWN_ID;
        }
        // Written straight into the caller's buffer, after both checks, so a refused call leaves
        // that buffer untouched. It uses up a sequence number but creates no transaction.
        makeCorrelator(current_correlator, flags);
        line.add("correlator", hex(current_correlator->opaque, CORR_LENGTH));
        return 0;
    });
}

ARM4_API arm_error_t arm_get_correlator_length(const arm_correlator_t *correlator,
                                               arm_correlator_length_t *length)
{
    return run("arm_get_correlator_length", [&](CallLine &line) -> arm_error_t {
        if (correlator == nullptr || length == nullptr) {
            return E_ARGUMENT;
        }
        // The stated length as it is: the caller decides whether it fits what it holds.
        *length = static_cast<arm_correlator_length_t>(correlatorLength(*correlator));
        line.add("length", *length);
        return 0;
    });
}

ARM4_API arm_error_t arm_get_correlator_flags(const arm_correlator_t *correlator,
                                              arm_int32_t corr_flag_num, arm_boolean_t *flag)
{
    return run("arm_get_correlator_flags", [&](CallLine &line) -> arm_error_t {
        line.add("flag_num", corr_flag_num);
        if (correlator == nullptr || flag == nullptr) {
            return E_ARGUMENT;
        }
        // A flag number other than the two known ones gives 0, which the next check turns into an
        // argument error. The length must be at least 4 because the flags are in byte 3. With 0x01
        // there, the application flag reads true and the agent flag false.
        uint8_t bit = corr_flag_num == ARM_CORR_FLAGNUM_APP_TRACE     ? CORR_FLAG_APP_TRACE
                      : corr_flag_num == ARM_CORR_FLAGNUM_AGENT_TRACE ? CORR_FLAG_AGENT_TRACE
                                                                      : 0;
        if (bit == 0 || correlatorLength(*correlator) < CORR_MIN_PARENT) {
            return E_ARGUMENT;
        }
        *flag = (correlator->opaque[3] & bit) != 0 ? ARM_TRUE : ARM_FALSE;
        line.add("flag", *flag);
        return 0;
    });
}

// Gives out a reading of the same clock that arm_start_transaction uses, which is what lets it
// compare the two and take the earlier arrival as the start. Values from one machine's clock mean
// nothing on another.
ARM4_API arm_error_t arm_get_arrival_time(arm_arrival_time_t *opaque_time)
{
    return run("arm_get_arrival_time", [&](CallLine &) -> arm_error_t {
        if (opaque_time == nullptr) {
            return E_ARGUMENT;
        }
        *opaque_time = monotonicNs();
        return 0;
    });
}

ARM4_API arm_error_t arm_get_error_message(arm_charset_t charset, arm_error_t code,
                                           arm_message_buffer_t message)
{
    return run("arm_get_error_message", [&](CallLine &line) -> arm_error_t {
        line.add("code", code);
        if (message == nullptr) {
            return E_ARGUMENT;
        }
        if (charset != ARM_CHARSET_ASCII && charset != ARM_CHARSET_UTF8) {
            return E_CHARSET;
        }
        // An unknown code, such as one set through the fail switch, is not an error: the caller
        // gets this text and the result 0.
        const char *text = "unknown result code";
        for (const ErrorText &e : errorTexts) {
            if (e.code == code) {
                text = e.text;
            }
        }
        // Bounded by the size of arm_message_buffer_t. The parameter is a plain pointer here, so
        // sizeof would give the size of a pointer instead of 256.
        snprintf(message, ARM_MSG_BUFFER_LENGTH, "%s", text);
        return 0;
    });
}

ARM4_API arm_error_t arm_is_charset_supported(arm_charset_t charset, arm_boolean_t *supported)
{
    return run("arm_is_charset_supported", [&](CallLine &line) -> arm_error_t {
        // An unsupported character set is an answer and not an error: the call returns 0 and sets
        // the output to false. The two accepted sets must stay the same as those in
        // arm_get_error_message.
        line.add("charset", charset);
        if (supported == nullptr) {
            return E_ARGUMENT;
        }
        *supported =
                charset == ARM_CHARSET_ASCII || charset == ARM_CHARSET_UTF8 ? ARM_TRUE : ARM_FALSE;
        return 0;
    });
}

} // extern "C"

// ARM 4.0 reporting of forwarded requests: the agent library "libarm4.so" loaded at run time,
// the per-process ARM application, the per-request transaction with a block around every
// exchange with an application server, correlators as upper-case hexadecimal text (the form
// of the "arm_correlator" request header), and two logging helpers of the forwarding code.
//
// Nothing here reads the current configuration without a reference: request paths pass the
// request-metrics settings of the Config their request holds; only isArmEnabled takes a
// reference of its own, for child start-up where no request exists.
//
// An agent result below 0 is an error (logged at ERROR), 0 success, above 0 a warning (logged
// at WARNING and otherwise taken as success).
#ifndef VX_ARM_H
#define VX_ARM_H

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "arm4.h"
#include "lib_mutex.h"

struct Config;
struct Log;
struct ReqMetrics;
struct RequestInfo;

// The application and transaction type the plug-in registers.
inline constexpr const char *ARM_APPLICATION_NAME = "Zalvo Webserving Plugin";
inline constexpr const char *ARM_TRANSACTION_NAME = "WebRequest";
// A correlator as text: two hexadecimal digits per byte and a terminator.
inline constexpr int ARM_CORR_TEXT_SIZE = 2 * ARM_CORR_MAX_LENGTH + 1;
// Seconds between two attempts to initialise an application the agent refused.
inline constexpr int ARM_INIT_RETRY_SECONDS = 60;
// The status to stop a transaction with when no HTTP status is known (ARM_STATUS_UNKNOWN).
inline constexpr int ARM_HTTP_STATUS_UNKNOWN = 3;

// Registration steps of an application that have succeeded (armInitArgs::steps).
enum : int32_t {
    ARM_STEP_REGISTER_APPLICATION = 1,
    ARM_STEP_START_APPLICATION = 2,
    ARM_STEP_REGISTER_TRANSACTION = 4,
    ARM_STEPS_ALL = 7,
};

// The ARM application of one process, shared by all its request threads. Made by armCreate
// (zero-filled), given its two texts, then initialised; released by armDestroy.
struct armInitArgs {
    arm_app_start_handle_t appHandle; // from arm_start_application
    arm_id_t appId;                   // from arm_register_application
    arm_id_t tranId;                  // of "WebRequest", from arm_register_transaction
    int32_t initialized; // 1 once all three steps succeeded; read it with armIsInitialized
    char *groupName;     // owned; the web server's version text
    char *pid;           // owned; the process id as ten zero-filled digits
    Mutex initMutex;     // one initialisation at a time; guards the fields below
    int32_t steps;       // ARM_STEP_* that succeeded
    time_t nextAttempt;  // no new attempt of the missing steps before this time
};
static_assert(std::is_trivial_v<armInitArgs> && std::is_standard_layout_v<armInitArgs>);

// The ARM transaction of one request, touched only by the thread serving it. Made by
// armReqCreate when the request is claimed; released by armReqDestroy (or by a failed start).
struct armReqArgs {
    arm_correlator_t currentCorrelator; // from arm_start_transaction
    int32_t hasParent;                  // 1 when parentCorrelator holds a usable correlator
    arm_correlator_t parentCorrelator;  // decoded from the incoming correlator text
    arm_tran_start_handle_t tranHandle;
    arm_tran_block_handle_t blockHandle;     // of the most recent block
    int32_t responseStatus;                  // HTTP status stored by the write-headers callback
    char correlatorText[ARM_CORR_TEXT_SIZE]; // currentCorrelator as text once started
    int32_t started;                         // 1 once arm_start_transaction succeeded
    int32_t hasArrivalTime;                  // 1 when arrivalTime holds the arrival time
    arm_subbuffer_arrival_time_t arrivalTime;
};
static_assert(std::is_trivial_v<armReqArgs> && std::is_standard_layout_v<armReqArgs>);

// ---- Library ----

// Opens the agent (lazy binding, symbols global; never closed): our own under the install
// root, "<PluginInstallRoot>/arm4/lib/libarm4.so", when there is one, else "libarm4.so" as the
// dynamic loader finds it. Then resolves all nineteen functions the plug-in binds. 1 when
// every one is there: the functions are then bound for every request. 0, logged, when the
// library cannot be opened or a function is missing: the functions bound before stay bound.
// Called by the request-metrics settings for armEnabled="true"; ARM counts as enabled only
// when this returns 1.
int loadArmLibrary() noexcept;
// 1 once a library was bound in this process (a child inherits its parent's): without one no
// configuration can switch ARM on, so a request need not look. One atomic load.
int armIsLoaded() noexcept;
// Prepares the library search variable "LD_LIBRARY" for the agent: at most once per process,
// and never when its value already ends with "/usr/lib:/lib". Called by loadArmLibrary.
void armUpdateOSLibpath() noexcept;
// 1 when the current configuration switches ARM on; takes and releases a reference under the
// configuration lock. For child start-up: a request uses isArmEnabledIn with its own Config.
int isArmEnabled() noexcept;
// 1 when `config` (a reference the caller holds) switches ARM on; 0 for none.
int isArmEnabledIn(const Config *config) noexcept;
// 1 when a parent correlator sent by the peer at `remoteAddr` may be used: the configuration
// has "TrustedProxyEnable" on and the address is one of its trusted proxies. Anyone else could
// pose as the parent of our transactions, so their correlator text is not passed to armStart.
int armIsParentTrusted(const Config *config, const char *remoteAddr) noexcept;
// The process id.
int armGetPID() noexcept;

// ---- Application (the adapter's, once per process) ----

// A zero-filled handle with its mutex; none (WARNING) when memory is short.
[[nodiscard]] armInitArgs *armCreate() noexcept;
// Store a copy of `text` (none clears). 1, or 0 when the handle is none or memory is short.
int armInitArgsSetGroupName(armInitArgs *handle, const char *text) noexcept;
int armInitArgsSetProcessId(armInitArgs *handle, const char *text) noexcept;
// Registers the application, starts it as "<host name>/PID=<process id text>" and registers
// "WebRequest" with its nine context names: each step that has not yet succeeded, the two last
// only once the application is registered. The handle counts as initialised when all three
// have succeeded; until then the missing steps are retried by armStart no earlier than
// ARM_INIT_RETRY_SECONDS after `now`. Takes the handle's mutex.
void _armInitialize(armInitArgs *handle, time_t now) noexcept;
// 1 when the handle is initialised (safe to read without the handle's mutex).
int armIsInitialized(const armInitArgs *handle) noexcept;
// Destroys a registered application at the agent (it is never stopped there) and marks the
// handle uninitialised. Takes the handle's mutex.
void _armUnInitialize(armInitArgs *handle) noexcept;
// Releases the texts, the mutex and the handle; none is accepted.
void armDestroy(armInitArgs *handle) noexcept;

// ---- Request ----

// A zero-filled record with the arrival time taken (hasArrivalTime 1 when the agent gave it);
// none (WARNING) when memory is short. `rm` (the request's settings) decides trace lines.
[[nodiscard]] armReqArgs *armReqCreate(const ReqMetrics *rm) noexcept;
// 1 when the record's transaction may be started: the arrival time is there and it has not
// been started yet.
int armReqCanStart(const armReqArgs *req) noexcept;
// Starts the transaction of info->armReq for the application info->armHandle (the caller
// makes sure both exist), with `parent` (correlator text, or none) as parent when it is all
// hexadecimal digits, decodes to at most ARM_CORR_MAX_LENGTH bytes and the agent reads from it
// a length above 0 and not above the bytes decoded. An uninitialised application is first
// initialised again when it is due (the request's time is the clock). On success the record
// is started and holds its correlator text; on a failed start the record is released and
// info->armReq becomes none, so callers look at the RequestInfo again afterwards. `rm` is the
// request's settings.
void armStart(RequestInfo *info, const char *parent, const ReqMetrics *rm) noexcept;
// The ARM status for a final HTTP status: 3 stays ARM_STATUS_UNKNOWN (no status known), from
// 500 ARM_STATUS_ABORTED, from 400 ARM_STATUS_FAILED, else ARM_STATUS_GOOD.
int armStopStatus(int httpStatus) noexcept;
// Stops the transaction `handle` with armStopStatus(httpStatus).
void armStop(arm_tran_start_handle_t handle, int httpStatus) noexcept;
// Block and unblock the started transaction of info->armReq, when the request has a
// request-metrics correlator of version 1 or -2 (it passed the filters); with another
// version nothing is called.
void armBlock(RequestInfo *info) noexcept;
void armUnBlock(RequestInfo *info) noexcept;
// Around every exchange with an application server: block just before writing the request,
// unblock as soon as the write failed or the response head was read. `rm` is the request
// metrics of the Config the request holds. 1 when the transaction was blocked (unblocked),
// 0 when ARM is off there or the request has no started transaction.
int startArmBlock(const ReqMetrics *rm, RequestInfo *info) noexcept;
int stopArmBlock(const ReqMetrics *rm, RequestInfo *info) noexcept;
// Releases the record; none is accepted.
void armReqDestroy(armReqArgs *req) noexcept;

// ---- Correlator text ----

// Writes the correlator as upper-case hexadecimal text into `text` (ARM_CORR_TEXT_SIZE
// bytes): 2 digits per byte of the length the agent reports, an empty text for a length of 0
// or less. A length above ARM_CORR_MAX_LENGTH leaves the text as it was (ERROR). `trace` puts
// the text into the DEBUG line. The number of bytes written as text, or -1.
int _stringifyCorrelator(const arm_correlator_t *correlator, char *text, int trace) noexcept;
// Fills `correlator` from hexadecimal text (either case): the bytes decoded, the rest of the
// correlator zero. An odd length, more than 2 * ARM_CORR_MAX_LENGTH digits or a character that
// is not a hexadecimal digit is refused (ERROR): the first 6 bytes become zero (the agent then
// reads a length of 0) and the result is -1. Else the number of bytes decoded.
int _deStringifyCorrelator(arm_correlator_t *correlator, const char *text) noexcept;

// ---- Logging helpers of the forwarding code ----

// The logAt level for a failure with result code `rc`: 42 (nothing written) for 7, the browser
// side failing, and 1 (ERROR) for every other code.
int levelFor(int rc) noexcept;
// Logs at ERROR to `log` "<prefix> Out of file/socket handles during request." when `error`
// means too many open files and the current log's level is not 0.
void logIfHandleShortage(Log *log, int error, const char *prefix) noexcept;

// ---- Test hooks ----

// The file loadArmLibrary opens (a text that stays valid); none restores "libarm4.so".
void armSetLibraryForTest(const char *path) noexcept;
// Lets armUpdateOSLibpath prepare the variable again, as in a fresh process.
void armResetOSLibpathForTest() noexcept;

#endif

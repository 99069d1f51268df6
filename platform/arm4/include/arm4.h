/*
 * arm4.h: the C interface of an Application Response Measurement 4.0 agent.
 *
 * Written for this project from the published ARM 4.0 C binding: the types, constants and
 * function prototypes an instrumented application calls. Only the sub-buffer formats that the
 * plug-in passes are defined. Every function returns an arm_error_t: negative for an error,
 * 0 for success, positive for a warning (the call did its work; the code says what was odd).
 *
 * Buffers and texts handed to a function are read during the call only; an agent copies what
 * it keeps. Ids are 16 bytes, handles 64 bits, correlators at most ARM_CORR_MAX_LENGTH bytes
 * whose first two bytes give the correlator's total length in network byte order.
 */
#ifndef ARM4_H
#define ARM4_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entry points are exported even from an agent built with hidden visibility. */
#define ARM4_API __attribute__((visibility("default")))

/* ---- Basic types ---------------------------------------------------------------------- */
typedef int8_t arm_int8_t;
typedef uint8_t arm_uint8_t;
typedef int16_t arm_int16_t;
typedef uint16_t arm_uint16_t;
typedef int32_t arm_int32_t;
typedef uint32_t arm_uint32_t;
typedef int64_t arm_int64_t;
typedef uint64_t arm_uint64_t;
typedef char arm_char_t;

typedef arm_int32_t arm_boolean_t;
typedef arm_int32_t arm_error_t;
typedef arm_int32_t arm_charset_t;
typedef arm_int32_t arm_tran_status_t;
typedef arm_int32_t arm_subbuffer_format_t;
typedef arm_int16_t arm_correlator_length_t;
typedef arm_int64_t arm_arrival_time_t;  /* opaque; only the agent interprets it */
typedef arm_int64_t arm_response_time_t; /* nanoseconds */
typedef arm_int64_t arm_stop_time_t;     /* milliseconds since 1970-01-01 UTC */
typedef arm_int64_t arm_app_start_handle_t;
typedef arm_int64_t arm_tran_start_handle_t;
typedef arm_int64_t arm_tran_block_handle_t;

#define ARM_FALSE 0
#define ARM_TRUE  1

/* ---- Limits --------------------------------------------------------------------------- */
#define ARM_CORR_MAX_LENGTH          512
#define ARM_MSG_BUFFER_LENGTH        256
#define ARM_NAME_MAX_CHARS           127
#define ARM_PROPERTY_NAME_MAX_CHARS  127
#define ARM_PROPERTY_VALUE_MAX_CHARS 255
#define ARM_PROPERTY_URI_MAX_CHARS   4095
#define ARM_PROPERTY_MAX_COUNT       20

/* ---- Flags ---------------------------------------------------------------------------- */
#define ARM_FLAG_NONE            0x00000000
#define ARM_FLAG_TRACE_REQUEST   0x00000001
#define ARM_FLAG_BIND_THREAD     0x00000002
#define ARM_FLAG_CORR_IN_PROCESS 0x00000004

/* Flag numbers of arm_get_correlator_flags. */
#define ARM_CORR_FLAGNUM_APP_TRACE   1
#define ARM_CORR_FLAGNUM_AGENT_TRACE 2

/* ---- Transaction status --------------------------------------------------------------- */
#define ARM_STATUS_GOOD    0
#define ARM_STATUS_ABORTED 1
#define ARM_STATUS_FAILED  2
#define ARM_STATUS_UNKNOWN 3

/* A stop time meaning "now" for arm_report_transaction. */
#define ARM_USE_CURRENT_TIME ((arm_stop_time_t) -2)

/* ---- Character sets (IANA MIBenum numbers) -------------------------------------------- */
#define ARM_CHARSET_ASCII   3
#define ARM_CHARSET_UTF8    106
#define ARM_CHARSET_UTF16BE 1013
#define ARM_CHARSET_UTF16LE 1014
#define ARM_CHARSET_UTF16   1015

/* ---- Ids and correlators -------------------------------------------------------------- */
typedef struct arm_id {
    union {
        arm_uint8_t uint8[16];
        arm_uint32_t uint32[4];
        arm_uint64_t uint64[2];
    } id_u;
} arm_id_t;

typedef struct arm_correlator {
    arm_uint8_t opaque[ARM_CORR_MAX_LENGTH];
} arm_correlator_t;

typedef arm_char_t arm_message_buffer_t[ARM_MSG_BUFFER_LENGTH];

/* ---- Buffers of sub-buffers ----------------------------------------------------------- */
#define ARM_SUBBUFFER_ARRIVAL_TIME  4
#define ARM_SUBBUFFER_APP_IDENTITY  102
#define ARM_SUBBUFFER_TRAN_IDENTITY 104
#define ARM_SUBBUFFER_TRAN_CONTEXT  105

/* Every sub-buffer starts with its format; an agent skips formats it does not know. */
typedef struct arm_subbuffer {
    arm_subbuffer_format_t format;
} arm_subbuffer_t;

typedef struct arm_buffer4 {
    arm_int32_t count;
    arm_subbuffer_t **subbuffer_array;
} arm_buffer4_t;

typedef struct arm_property {
    const arm_char_t *name;
    const arm_char_t *value;
} arm_property_t;

/* The arrival time of the request, taken by arm_get_arrival_time before the start. */
typedef struct arm_subbuffer_arrival_time {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_ARRIVAL_TIME */
    arm_arrival_time_t opaque_time;
} arm_subbuffer_arrival_time_t;

/* Identity of an application: properties and the names of its context values. */
typedef struct arm_subbuffer_app_identity {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_APP_IDENTITY */
    arm_int32_t identity_property_count;
    const arm_property_t *identity_property_array;
    arm_int32_t context_name_count;
    const arm_char_t **context_name_array;
} arm_subbuffer_app_identity_t;

/* Identity of a transaction type: properties, context value names and a URI. */
typedef struct arm_subbuffer_tran_identity {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_TRAN_IDENTITY */
    arm_int32_t identity_property_count;
    const arm_property_t *identity_property_array;
    arm_int32_t context_name_count;
    const arm_char_t **context_name_array;
    const arm_char_t *uri;
} arm_subbuffer_tran_identity_t;

/* Context of one transaction: values in the order of the type's context names (a none value
 * is absent), and the URI of this instance. */
typedef struct arm_subbuffer_tran_context {
    arm_subbuffer_t header; /* ARM_SUBBUFFER_TRAN_CONTEXT */
    arm_int32_t context_value_count;
    const arm_char_t **context_value_array;
    const arm_char_t *uri;
} arm_subbuffer_tran_context_t;

/* ---- Functions ------------------------------------------------------------------------ */

/* Applications */
ARM4_API arm_error_t arm_register_application(const arm_char_t *app_name,
                                              const arm_id_t *input_app_id, arm_int32_t flags,
                                              const arm_buffer4_t *buffer4,
                                              arm_id_t *output_app_id);
ARM4_API arm_error_t arm_destroy_application(const arm_id_t *app_id, arm_int32_t flags,
                                             const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_start_application(const arm_id_t *app_id, const arm_char_t *app_group,
                                           const arm_char_t *app_instance, arm_int32_t flags,
                                           const arm_buffer4_t *buffer4,
                                           arm_app_start_handle_t *app_handle);
ARM4_API arm_error_t arm_stop_application(arm_app_start_handle_t app_handle, arm_int32_t flags,
                                          const arm_buffer4_t *buffer4);

/* Transactions */
ARM4_API arm_error_t arm_register_transaction(const arm_id_t *app_id, const arm_char_t *tran_name,
                                              const arm_id_t *input_tran_id, arm_int32_t flags,
                                              const arm_buffer4_t *buffer4,
                                              arm_id_t *output_tran_id);
ARM4_API arm_error_t arm_start_transaction(arm_app_start_handle_t app_handle,
                                           const arm_id_t *tran_id,
                                           const arm_correlator_t *parent_correlator,
                                           arm_int32_t flags, const arm_buffer4_t *buffer4,
                                           arm_tran_start_handle_t *tran_handle,
                                           arm_correlator_t *current_correlator);
ARM4_API arm_error_t arm_stop_transaction(arm_tran_start_handle_t tran_handle,
                                          arm_tran_status_t tran_status, arm_int32_t flags,
                                          const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_update_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                            const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_discard_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                             const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_block_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                           const arm_buffer4_t *buffer4,
                                           arm_tran_block_handle_t *block_handle);
ARM4_API arm_error_t arm_unblock_transaction(arm_tran_start_handle_t tran_handle,
                                             arm_tran_block_handle_t block_handle,
                                             arm_int32_t flags, const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_bind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                     const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_unbind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                       const arm_buffer4_t *buffer4);
ARM4_API arm_error_t arm_report_transaction(arm_app_start_handle_t app_handle,
                                            const arm_id_t *tran_id, arm_tran_status_t tran_status,
                                            arm_response_time_t response_time,
                                            arm_stop_time_t stop_time,
                                            const arm_correlator_t *parent_correlator,
                                            arm_correlator_t *current_correlator, arm_int32_t flags,
                                            const arm_buffer4_t *buffer4);

/* Correlators */
ARM4_API arm_error_t arm_generate_correlator(arm_app_start_handle_t app_handle,
                                             const arm_id_t *tran_id,
                                             const arm_correlator_t *parent_correlator,
                                             arm_int32_t flags, const arm_buffer4_t *buffer4,
                                             arm_correlator_t *current_correlator);
ARM4_API arm_error_t arm_get_correlator_length(const arm_correlator_t *correlator,
                                               arm_correlator_length_t *length);
ARM4_API arm_error_t arm_get_correlator_flags(const arm_correlator_t *correlator,
                                              arm_int32_t corr_flag_num, arm_boolean_t *flag);

/* Miscellaneous */
ARM4_API arm_error_t arm_get_arrival_time(arm_arrival_time_t *opaque_time);
ARM4_API arm_error_t arm_get_error_message(arm_charset_t charset, arm_error_t code,
                                           arm_message_buffer_t message);
ARM4_API arm_error_t arm_is_charset_supported(arm_charset_t charset, arm_boolean_t *supported);

#ifdef __cplusplus
}
#endif

#endif

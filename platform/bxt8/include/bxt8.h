/*
 * bxt8: the project's security toolkit over OpenSSL 3.
 *
 * Two shared libraries carry this interface: "libbxt8ssl_64.so" (environments, attributes,
 * secure connections, error texts) and "libbxt8km_64.so" (key database management, the
 * BXTKM_ functions). Callers bind the functions by name with dlsym; the typedefs ending in
 * _fn give each one's type. Every function returns an int code: BXT_OK (0) for success,
 * anything else is a code of the table below, and bxt_strerror() has a text for every code.
 *
 * Handles (environments and secure connections) are opaque pointers. An environment is set
 * up by attributes, then bxt_environment_init(); after that it is read-only and may be used
 * by many threads at once (one connection per thread). A connection is used by one thread.
 */
#ifndef BXT8_H
#define BXT8_H

#include <stdint.h>

#ifdef __cplusplus
#define BXT_NOEXCEPT noexcept
extern "C" {
#else
#define BXT_NOEXCEPT
#endif

#define BXT8_VERSION_TEXT "bxt8 1.0.0"

typedef void *bxt_handle;

/* ---- Result codes: X(name, value, text) ------------------------------------------------ */
#define BXT_CODE_TABLE(X)                                                                          \
    X(BXT_OK, 0, "no error")                                                                       \
    X(BXT_ERR_NO_MEMORY, 1, "out of memory")                                                       \
    X(BXT_ERR_BAD_HANDLE, 2, "the handle is null or not a handle of the kind this call takes")     \
    X(BXT_ERR_BAD_ARGUMENT, 3, "a required argument is null or out of range")                      \
    X(BXT_ERR_BAD_ATTRIBUTE, 4, "the attribute identifier is not known for this handle and type")  \
    X(BXT_ERR_BAD_VALUE, 5, "the attribute value is not valid for this attribute")                 \
    X(BXT_ERR_BAD_STATE, 6,                                                                        \
      "the call is not allowed in the handle's current state (environment not initialized, or "    \
      "already initialized and read-only)")                                                        \
    X(BXT_ERR_WRITE_ONLY, 7, "the attribute is a secret and cannot be read back")                  \
    X(BXT_ERR_NOT_SET, 8, "the attribute has no value")                                            \
    X(BXT_ERR_INTERNAL, 9, "the cryptographic library failed unexpectedly")                        \
    X(BXT_ERR_NO_KEYDB, 101, "no key database file was set")                                       \
    X(BXT_ERR_KEYDB_OPEN, 102, "the key database file cannot be opened or read")                   \
    X(BXT_ERR_KEYDB_FORMAT, 103, "the key database is not a valid PKCS#12 file")                   \
    X(BXT_ERR_KEYDB_PASSWORD, 104, "the key database password is not correct")                     \
    X(BXT_ERR_KEYDB_PERMISSIONS, 105,                                                              \
      "the key database file may be read or changed by other users; allow only its owner, e.g. "   \
      "chmod 600")                                                                                 \
    X(BXT_ERR_NO_PASSWORD, 106, "neither a key database password nor a stash file was set")        \
    X(BXT_ERR_STASH_OPEN, 107, "the stash file cannot be opened or read")                          \
    X(BXT_ERR_STASH_FORMAT, 108, "the stash file does not hold a base64-encoded password")         \
    X(BXT_ERR_STASH_PERMISSIONS, 109,                                                              \
      "the stash file may be read or changed by other users; allow only its owner, e.g. chmod "    \
      "600")                                                                                       \
    X(BXT_ERR_LABEL_NOT_FOUND, 110,                                                                \
      "no certificate with a private key carries the certificate label in the key database")       \
    X(BXT_ERR_NO_TRUSTED_CERTS, 111, "the key database holds no trusted certificates")             \
    X(BXT_ERR_KEY_MISMATCH, 112, "the labelled certificate does not match its private key")        \
    X(BXT_ERR_KEYDB_WRITE, 113, "the key database could not be rewritten")                         \
    X(BXT_ERR_PKCS11_UNAVAILABLE, 120,                                                             \
      "PKCS#11 is not available: no OpenSSL provider named \"pkcs11\" is installed, or token "     \
      "keys are not supported by this build")                                                      \
    X(BXT_ERR_FIPS_UNAVAILABLE, 121,                                                               \
      "FIPS mode is not available: the OpenSSL FIPS provider is not installed or not configured")  \
    X(BXT_ERR_ACCELERATOR_UNAVAILABLE, 122, "no hardware crypto accelerator is available")         \
    X(BXT_ERR_NO_PROTOCOL, 123, "no TLS protocol version is enabled")                              \
    X(BXT_ERR_PROTOCOL_UNAVAILABLE, 124, "this OpenSSL build does not offer the protocol version") \
    X(BXT_ERR_NO_SOCKET, 401, "no socket descriptor was set on the connection")                    \
    X(BXT_ERR_SOCKET_IO, 402, "reading or writing the socket failed")                              \
    X(BXT_ERR_CONNECTION_CLOSED, 403, "the peer closed the connection during the handshake")       \
    X(BXT_ERR_HANDSHAKE, 404, "the TLS handshake failed")                                          \
    X(BXT_ERR_NOT_CONNECTED, 405, "the TLS handshake has not completed on this connection")        \
    X(BXT_ERR_TLS_PROTOCOL, 406, "TLS protocol error on the connection")                           \
    X(BXT_ERR_NO_PEER_NAME, 407,                                                                   \
      "the connection has no peer host name to check the server certificate against")              \
    X(BXT_ERR_WOULD_BLOCK, 502, "the socket I/O timed out (would block)")                          \
    X(BXT_ERR_CERT_UNTRUSTED, 601,                                                                 \
      "the server certificate chain does not lead to a trusted certificate of the key database")   \
    X(BXT_ERR_CERT_EXPIRED, 602, "a certificate of the server chain has expired")                  \
    X(BXT_ERR_CERT_NOT_YET_VALID, 603, "a certificate of the server chain is not yet valid")       \
    X(BXT_ERR_CERT_NAME_MISMATCH, 604,                                                             \
      "the server certificate was not issued for the host name or address connected to")           \
    X(BXT_ERR_CERT_NO_PEER, 605, "the server sent no certificate")                                 \
    X(BXT_ERR_CERT_INVALID, 606, "the server certificate failed validation")

#define BXT_CODE_ENUM_(name, value, text) name = value,
enum bxt_code {
    BXT_CODE_TABLE(BXT_CODE_ENUM_)
};
#undef BXT_CODE_ENUM_

/* ---- Environment attributes ------------------------------------------------------------- */
/* Buffers (bxt_attribute_set_buffer; a length of 0 means NUL-terminated text). */
enum {
    BXT_KEYRING_FILE = 201,       /* path of the PKCS#12 key database; may be set empty */
    BXT_KEYRING_PW = 202,         /* key database password; write-only, wins over the stash */
    BXT_KEYRING_LABEL = 203,      /* friendly name of the client certificate to present */
    BXT_KEYRING_STASH_FILE = 204, /* path of the stash file holding the password */
    BXT_PKCS11_DRIVER_PATH = 213,
    BXT_PKCS11_TOKEN_LABEL = 214,
    BXT_PKCS11_TOKEN_PWD = 215, /* write-only */
    BXT_LIB_VERSION_TEXT = 220, /* read-only: toolkit and OpenSSL version text */
    BXT_TLS12_SIGALGS = 245     /* comma-separated BXT_TLS_SIGALG_ names, in preference order */
};

/* Enumerations (bxt_attribute_set_enum / get_enum). */
enum {
    BXT_PROTOCOL_TLS = 407, /* BXT_PROTOCOL_TLS_ON (default) or _OFF */
    BXT_PKCS11_SYMMETRIC_CIPHER = 408,
    BXT_CRYPTO_OFFLOAD = 409,
    BXT_FIPS_MODE = 415,
    BXT_ACCELERATOR_NCIPHER_NF = 417,
    BXT_CERT_VALIDATION_MODE = 422,
    BXT_PEER_NAME_CHECK = 423, /* 1 (default): connections must name their peer; 0: chain only */
    BXT_PROTOCOL_TLSV10 = 436, /* 1 enable, 0 disable; default 0 */
    BXT_PROTOCOL_TLSV11 = 437, /* default 0 */
    BXT_PROTOCOL_TLSV12 = 438, /* default 1 */
    BXT_PROTOCOL_TLSV13 = 439, /* default 1 */
    BXT_AUTO_SECURITY = 497    /* 1: OpenSSL's defaults with TLS 1.2 as the floor; default 0 */
};

/* Enumeration values. */
enum {
    BXT_PROTOCOL_TLS_ON = 518,
    BXT_PROTOCOL_TLS_OFF = 519,
    BXT_PKCS11_SYMMETRIC_CIPHER_ON = 530,
    BXT_PKCS11_SYMMETRIC_CIPHER_OFF = 531,
    BXT_CRYPTO_OFFLOAD_ON = 532,
    BXT_CRYPTO_OFFLOAD_OFF = 533,
    BXT_FIPS_MODE_ON = 544,
    BXT_FIPS_MODE_OFF = 545,
    BXT_ACCELERATOR_NCIPHER_NF_ON = 549,
    BXT_ACCELERATOR_NCIPHER_NF_OFF = 550,
    /* Strict RFC 5280 checks (X509_V_FLAG_X509_STRICT). Default: strict with automatic
       security, OpenSSL's ordinary checks without. */
    BXT_CERT_VALIDATION_STRICT_RFC5280 = 577,
    BXT_CERT_VALIDATION_NON_STRICT = 578
};

/* Callbacks (bxt_attribute_set_callback). */
enum {
    BXT_IO_CALLBACK = 800
};

/* ---- Connection attributes -------------------------------------------------------------- */
enum {
    BXT_USER_DATA = 200,      /* buffer, up to BXT_USER_DATA_MAX bytes; get returns the toolkit's
                                 own mutable copy, the pointer handed to every I/O callback */
    BXT_PEER_HOST_NAME = 226, /* buffer: DNS name (also sent as SNI) or IP address literal the
                                 server certificate must match (subjectAltName) */
    BXT_VALIDATION_FAILED_SUBJECT = 235, /* get: subject DN of the certificate that failed */
    BXT_VALIDATION_LOG = 248,            /* get: one line per validation failure, "; " apart */
    BXT_LAST_ERROR_DETAIL = 249,         /* get: OpenSSL's text for the last failure */
    BXT_FD = 300,                        /* numeric: the connected socket descriptor */
    BXT_SOCKET_NONBLOCKING = 441 /* enum 1: ask the socket-options callback (option 901) to make
                                    the socket non-blocking before the handshake; default 0 */
};
#define BXT_USER_DATA_MAX 64

/* Certificate information (bxt_attribute_get_cert_info). */
enum {
    BXT_CERT_INFO_PARTNER = 700
};
enum {
    BXT_CERT_BODY_DER = 600,      /* binary; use the length */
    BXT_CERT_SERIAL_NUMBER = 602, /* hexadecimal */
    BXT_CERT_NOT_BEFORE = 603,    /* "Jan  2 03:04:05 2025 GMT" */
    BXT_CERT_NOT_AFTER = 604,
    BXT_CERT_ISSUER_DN = 610,  /* RFC 2253 form */
    BXT_CERT_SUBJECT_DN = 616, /* RFC 2253 form */
    BXT_CERT_SUBJECT_CN = 617
};

/* bxt_secure_soc_misc operations. */
enum {
    BXT_MISC_SEND_CLOSE_NOTIFY = 1 /* send the TLS close alert through the write callback */
};

/* ---- I/O callbacks ---------------------------------------------------------------------- */
/* All socket I/O of a connection goes through these when they are installed on its
   environment (attribute BXT_IO_CALLBACK); otherwise the toolkit uses recv/send itself.
   userData is the connection's BXT_USER_DATA copy (null while none was set).
   read/write: bytes moved, 0 (read) at end of file, -1 with errno set; errno EAGAIN or
   EWOULDBLOCK makes the toolkit call fail with BXT_ERR_WOULD_BLOCK, EINTR is retried. */
enum {
    BXT_SOCKOPT_NONBLOCKING = 901
}; /* data: int[2], first member > 0 = non-blocking */

typedef int (*bxt_io_read_fn)(int fd, void *buf, int len, void *userData);
typedef int (*bxt_io_write_fn)(int fd, const void *buf, int len, void *userData);
typedef int (*bxt_io_sockopt_fn)(int fd, int option, void *data);

typedef struct bxt_iocallback {
    bxt_io_read_fn read;
    bxt_io_write_fn write;
    bxt_io_sockopt_fn setsocketoptions;
    void *reserved1; /* zero */
    void *reserved2; /* zero */
} bxt_iocallback;

typedef struct bxt_cert_data_elem {
    int id;      /* BXT_CERT_ identifier */
    char *value; /* NUL-terminated (DER: binary followed by a NUL) */
    int length;  /* bytes in value, without the NUL */
} bxt_cert_data_elem;

/* ---- Toolkit library: libbxt8ssl_64.so -------------------------------------------------- */

/* New environment in *env. */
int bxt_environment_open(bxt_handle *env) BXT_NOEXCEPT;
/* Frees the environment at *env and sets *env to null. Connections opened in it stay
   usable until they are closed. */
int bxt_environment_close(bxt_handle *env) BXT_NOEXCEPT;
/* Reads the key database and builds the TLS context; the environment is read-only
   afterwards. Codes: key database, stash, label, protocol and FIPS failures. */
int bxt_environment_init(bxt_handle env) BXT_NOEXCEPT;

/* New connection of an initialized environment in *soc. */
int bxt_secure_soc_open(bxt_handle env, bxt_handle *soc) BXT_NOEXCEPT;
/* Client handshake over BXT_FD. BXT_ERR_WOULD_BLOCK when a callback timed out; a
   BXT_ERR_CERT_ code when the server certificate was refused (details in attributes 235 and
   248 and bxt_get_last_validation_error). */
int bxt_secure_soc_init(bxt_handle soc) BXT_NOEXCEPT;
/* At most len bytes into buf; BXT_OK with *count 0 when the peer closed. */
int bxt_secure_soc_read(bxt_handle soc, char *buf, int len, int *count) BXT_NOEXCEPT;
/* Sends up to len bytes; *written tells how many were taken (may be fewer than len). */
int bxt_secure_soc_write(bxt_handle soc, const char *buf, int len, int *written) BXT_NOEXCEPT;
/* Frees the connection at *soc and sets *soc to null. Does no socket I/O and does not close
   the descriptor, so the caller may close the socket before or after. */
int bxt_secure_soc_close(bxt_handle *soc) BXT_NOEXCEPT;
/* Operations beside read and write (BXT_MISC_). */
int bxt_secure_soc_misc(bxt_handle soc, int operation) BXT_NOEXCEPT;

/* Attributes of an environment (before init) or a connection (before its handshake, except
   BXT_USER_DATA). Returned buffers belong to the handle: valid until the attribute is set
   again or the handle is closed. */
int bxt_attribute_set_buffer(bxt_handle handle, int id, const char *value, int len) BXT_NOEXCEPT;
int bxt_attribute_get_buffer(bxt_handle handle, int id, char **value, int *len) BXT_NOEXCEPT;
int bxt_attribute_set_numeric_value(bxt_handle handle, int id, int value) BXT_NOEXCEPT;
int bxt_attribute_get_numeric_value(bxt_handle handle, int id, int *value) BXT_NOEXCEPT;
int bxt_attribute_set_enum(bxt_handle handle, int id, int value) BXT_NOEXCEPT;
int bxt_attribute_get_enum(bxt_handle handle, int id, int *value) BXT_NOEXCEPT;
/* Copies *callbacks into the environment (id BXT_IO_CALLBACK). */
int bxt_attribute_set_callback(bxt_handle env, int id,
                               const bxt_iocallback *callbacks) BXT_NOEXCEPT;

/* Text for any code (never null). */
const char *bxt_strerror(int code) BXT_NOEXCEPT;

/* Facts of the server's certificate (kind BXT_CERT_INFO_PARTNER), available once the server
   sent one (also after a refused handshake). The array belongs to the connection and stays
   valid until the connection is closed. */
int bxt_attribute_get_cert_info(bxt_handle soc, int kind, bxt_cert_data_elem **elements,
                                int *count) BXT_NOEXCEPT;

/* BXT_ERR_CERT_ code of the first certificate failure of the last handshake, BXT_OK when
   there was none. */
int bxt_get_last_validation_error(bxt_handle soc) BXT_NOEXCEPT;

/* ---- Key management library: libbxt8km_64.so -------------------------------------------- */

/* Once per process before the other BXTKM_ calls; repeating it does no harm. */
int BXTKM_Init(void) BXT_NOEXCEPT;
/* The password expiry recorded for the key database (seconds since the epoch), 0 when none
   is recorded. Fails with BXT_ERR_KEYDB_PASSWORD when the password does not open it. */
int BXTKM_GetKeyDbPwdExpireTime(const char *keyDb, const char *password,
                                int64_t *expiry) BXT_NOEXCEPT;
/* Re-encrypts the key database under newPassword, replacing the file atomically (same mode and
   owner), and records expiry (0 removes any recorded expiry). A stash file is not changed. */
int BXTKM_ChangeKeyDbPwd(const char *keyDb, const char *oldPassword, const char *newPassword,
                         int64_t expiry) BXT_NOEXCEPT;

/* ---- Types of the bound functions ------------------------------------------------------- */
typedef int (*bxt_environment_open_fn)(bxt_handle *);
typedef int (*bxt_environment_close_fn)(bxt_handle *);
typedef int (*bxt_environment_init_fn)(bxt_handle);
typedef int (*bxt_secure_soc_open_fn)(bxt_handle, bxt_handle *);
typedef int (*bxt_secure_soc_init_fn)(bxt_handle);
typedef int (*bxt_secure_soc_read_fn)(bxt_handle, char *, int, int *);
typedef int (*bxt_secure_soc_write_fn)(bxt_handle, const char *, int, int *);
typedef int (*bxt_secure_soc_close_fn)(bxt_handle *);
typedef int (*bxt_secure_soc_misc_fn)(bxt_handle, int);
typedef int (*bxt_attribute_set_buffer_fn)(bxt_handle, int, const char *, int);
typedef int (*bxt_attribute_get_buffer_fn)(bxt_handle, int, char **, int *);
typedef int (*bxt_attribute_set_numeric_value_fn)(bxt_handle, int, int);
typedef int (*bxt_attribute_get_numeric_value_fn)(bxt_handle, int, int *);
typedef int (*bxt_attribute_set_enum_fn)(bxt_handle, int, int);
typedef int (*bxt_attribute_get_enum_fn)(bxt_handle, int, int *);
typedef int (*bxt_attribute_set_callback_fn)(bxt_handle, int, const bxt_iocallback *);
typedef const char *(*bxt_strerror_fn)(int);
typedef int (*bxt_attribute_get_cert_info_fn)(bxt_handle, int, bxt_cert_data_elem **, int *);
typedef int (*bxt_get_last_validation_error_fn)(bxt_handle);
typedef int (*BXTKM_Init_fn)(void);
typedef int (*BXTKM_GetKeyDbPwdExpireTime_fn)(const char *, const char *, int64_t *);
typedef int (*BXTKM_ChangeKeyDbPwd_fn)(const char *, const char *, const char *, int64_t);

#ifdef __cplusplus
}
#endif

#endif

// The security toolkit's functions as bound by name at run time, one process-wide pointer
// each, and the toolkit's error texts. lib_security loads the libraries and sets the
// pointers; the buffered I/O, the streams and the security configurations call through them
// from here, below the loader, so that none of them needs it.
#ifndef LIB_BXT_H
#define LIB_BXT_H

#include "bxt8.h"

// Required functions are set whenever lib_security's securityLibraryLoaded is 1; optional
// ones (r_bxt_secure_soc_misc, r_bxt_get_last_validation_error, r_bxt_attribute_set_enum,
// r_bxt_attribute_get_enum and the three key-management ones) may be none, and every use
// treats a none optional function as a failed call.
extern bxt_environment_open_fn r_bxt_environment_open;
extern bxt_environment_close_fn r_bxt_environment_close;
extern bxt_environment_init_fn r_bxt_environment_init;
extern bxt_secure_soc_open_fn r_bxt_secure_soc_open;
extern bxt_secure_soc_init_fn r_bxt_secure_soc_init;
extern bxt_secure_soc_close_fn r_bxt_secure_soc_close;
extern bxt_secure_soc_read_fn r_bxt_secure_soc_read;
extern bxt_secure_soc_write_fn r_bxt_secure_soc_write;
extern bxt_secure_soc_misc_fn r_bxt_secure_soc_misc;
extern bxt_attribute_set_buffer_fn r_bxt_attribute_set_buffer;
extern bxt_attribute_get_buffer_fn r_bxt_attribute_get_buffer;
extern bxt_attribute_set_numeric_value_fn r_bxt_attribute_set_numeric_value;
extern bxt_attribute_get_numeric_value_fn r_bxt_attribute_get_numeric_value;
extern bxt_get_last_validation_error_fn r_bxt_get_last_validation_error;
extern bxt_attribute_set_enum_fn r_bxt_attribute_set_enum;
extern bxt_attribute_get_enum_fn r_bxt_attribute_get_enum;
extern bxt_attribute_set_callback_fn r_bxt_attribute_set_callback;
extern bxt_strerror_fn r_bxt_strerror;
extern bxt_attribute_get_cert_info_fn r_bxt_attribute_get_cert_info;
extern BXTKM_ChangeKeyDbPwd_fn r_bxt_changepw;
extern BXTKM_Init_fn r_bxt_kminit;
extern BXTKM_GetKeyDbPwdExpireTime_fn r_bxt_checkexpiry;

// The code a call through a none optional function gives.
inline constexpr int SECURITY_FUNCTION_MISSING = -1;

// The toolkit's text for `code`, also when the toolkit is not loaded. Never none.
const char *securityErrorText(int code);

// The toolkit's own copy of a connection's user-data block, the one its I/O callbacks get,
// in *block. The toolkit's code; SECURITY_FUNCTION_MISSING (and none in *block) when the copy
// is absent or shorter than `length` bytes: the callbacks see no length, so a block is used
// only once it is known to be whole.
int bxtUserDataBlock(bxt_handle soc, int length, char **block);

#endif

/*
 * Holds the process-wide pointers to the security toolkit's functions, all null until they are
 * bound, and two helpers that call through them. Each helper tests its pointer first, so both can
 * be called before binding. A failure of bxtUserDataBlock, whether the toolkit's code or
 * SECURITY_FUNCTION_MISSING, can be passed to securityErrorText for its text.
 */
#include "lib_bxt.h"

bxt_environment_open_fn r_bxt_environment_open = nullptr;
bxt_environment_close_fn r_bxt_environment_close = nullptr;
bxt_environment_init_fn r_bxt_environment_init = nullptr;
bxt_secure_soc_open_fn r_bxt_secure_soc_open = nullptr;
bxt_secure_soc_init_fn r_bxt_secure_soc_init = nullptr;
bxt_secure_soc_close_fn r_bxt_secure_soc_close = nullptr;
bxt_secure_soc_read_fn r_bxt_secure_soc_read = nullptr;
bxt_secure_soc_write_fn r_bxt_secure_soc_write = nullptr;
bxt_secure_soc_misc_fn r_bxt_secure_soc_misc = nullptr;
bxt_attribute_set_buffer_fn r_bxt_attribute_set_buffer = nullptr;
bxt_attribute_get_buffer_fn r_bxt_attribute_get_buffer = nullptr;
bxt_attribute_set_numeric_value_fn r_bxt_attribute_set_numeric_value = nullptr;
bxt_attribute_get_numeric_value_fn r_bxt_attribute_get_numeric_value = nullptr;
bxt_get_last_validation_error_fn r_bxt_get_last_validation_error = nullptr;
bxt_attribute_set_enum_fn r_bxt_attribute_set_enum = nullptr;
bxt_attribute_get_enum_fn r_bxt_attribute_get_enum = nullptr;
bxt_attribute_set_callback_fn r_bxt_attribute_set_callback = nullptr;
bxt_strerror_fn r_bxt_strerror = nullptr;
bxt_attribute_get_cert_info_fn r_bxt_attribute_get_cert_info = nullptr;
BXTKM_ChangeKeyDbPwd_fn r_bxt_changepw = nullptr;
BXTKM_Init_fn r_bxt_kminit = nullptr;
BXTKM_GetKeyDbPwdExpireTime_fn r_bxt_checkexpiry = nullptr;

const char *securityErrorText(int code)
{
    // Tested before the pointer because this code is the program's own: it gets the same text
    // whether or not the toolkit is bound.
    if (code == SECURITY_FUNCTION_MISSING) {
        return "the security library does not offer this function";
    }
    if (r_bxt_strerror == nullptr) {
        return "the security library is not loaded";
    }
    const char *text = r_bxt_strerror(code);
    return text != nullptr ? text : "unknown security library error";
}

int bxtUserDataBlock(bxt_handle soc, int length, char **block)
{
    *block = nullptr;
    if (r_bxt_attribute_get_buffer == nullptr) {
        return SECURITY_FUNCTION_MISSING;
    }
    // Null and 0 to start with, so a call that reports success without filling them in is caught
    // by the check below.
    char *copy = nullptr;
    int held = 0;
    const int rc = r_bxt_attribute_get_buffer(soc, BXT_USER_DATA, &copy, &held);
    if (rc != 0) {
        return rc;
    }
    // With `length` 16, a held size of 8 is refused, while 16 or more passes; `*block` is still
    // null from the start of the function.
    if (copy == nullptr || held < length) {
        return SECURITY_FUNCTION_MISSING;
    }
    *block = copy;
    return 0;
}

# Warning and sanitizer flags for every target of the project, in one place.
set(VX_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set(VX_FUZZ OFF CACHE BOOL "Build libFuzzer targets (clang only)")

set(VX_WARNINGS -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wimplicit-fallthrough
    -Wmissing-declarations)

set(VX_SAN_FLAGS "")
if(VX_SANITIZE STREQUAL "address")
    set(VX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    # g++ 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex,
    # std::function) once the sanitizers instrument it; the normal build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND VX_WARNINGS -Wno-maybe-uninitialized)
    endif()
elseif(VX_SANITIZE STREQUAL "thread")
    set(VX_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VX_FUZZ)
    # The libraries get coverage instrumentation; only the fuzz executables link libFuzzer's main.
    list(APPEND VX_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()

function(vx_target_flags target)
    target_compile_options(${target} PRIVATE ${VX_WARNINGS} ${VX_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${VX_SAN_FLAGS})
endfunction()

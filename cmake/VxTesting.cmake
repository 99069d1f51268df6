# GoogleTest binaries, made one way everywhere.

# vx_gtest(<name> LABEL <label> SOURCES <file>... [LIBRARIES <library>...]
#          [DEPENDS <target>...] [OPTIONS <compile option>...] [SERIAL <filter>])
# An executable with the project's flags, linked with gtest_main; its tests are found when
# CTest runs (so building never runs it) and carry the label. DEPENDS names what the tests
# load or start at run time. With SERIAL, the tests that match the gtest filter run alone.
function(vx_gtest name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;SERIAL" "SOURCES;LIBRARIES;DEPENDS;OPTIONS")
    add_executable(${name} ${arg_SOURCES})
    vx_target_flags(${name})
    target_compile_options(${name} PRIVATE ${arg_OPTIONS})
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
    if(arg_DEPENDS)
        add_dependencies(${name} ${arg_DEPENDS})
    endif()
    set(discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    if(arg_SERIAL)
        gtest_discover_tests(${name} ${discover} TEST_FILTER "-${arg_SERIAL}"
            PROPERTIES LABELS ${arg_LABEL})
        gtest_discover_tests(${name} ${discover} TEST_FILTER "${arg_SERIAL}"
            TEST_LIST ${name}_SERIAL PROPERTIES LABELS ${arg_LABEL} RUN_SERIAL TRUE)
    else()
        gtest_discover_tests(${name} ${discover} PROPERTIES LABELS ${arg_LABEL})
    endif()
endfunction()

# vx_gtest_suites(<prefix> SOURCES <test file>... [LIBRARIES ...] [DEPENDS ...] [OPTIONS ...])
# Files ending in _concurrency_test.cpp make <prefix>_concurrency_tests (label concurrency,
# the ones run under TSan); the others <prefix>_unit_tests (label unit), except with
# VX_TSAN_ONLY.
function(vx_gtest_suites prefix)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;DEPENDS;OPTIONS")
    set(concurrency ${arg_SOURCES})
    list(FILTER concurrency INCLUDE REGEX "_concurrency_test\\.cpp$")
    set(unit ${arg_SOURCES})
    list(FILTER unit EXCLUDE REGEX "_concurrency_test\\.cpp$")
    if(unit AND NOT VX_TSAN_ONLY)
        vx_gtest(${prefix}_unit_tests LABEL unit SOURCES ${unit}
            LIBRARIES ${arg_LIBRARIES} DEPENDS ${arg_DEPENDS} OPTIONS ${arg_OPTIONS})
    endif()
    if(concurrency)
        vx_gtest(${prefix}_concurrency_tests LABEL concurrency SOURCES ${concurrency}
            LIBRARIES ${arg_LIBRARIES} DEPENDS ${arg_DEPENDS} OPTIONS ${arg_OPTIONS})
    endif()
endfunction()

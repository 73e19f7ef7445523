# Small helpers, one per target kind, so every target gets the same flags.

function(hxb_target_flags target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(HXB_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(HXB_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
endfunction()

# hxb_add_library(name [SHARED|STATIC] SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
function(hxb_add_library name)
    cmake_parse_arguments(ARG "STATIC" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE_DIRS" ${ARGN})
    # Fuzz targets link everything statically, so that libFuzzer sees the coverage of each
    # library without exporting its callbacks to shared objects.
    if(ARG_STATIC OR HXB_FUZZ)
        add_library(${name} STATIC ${ARG_SOURCES})
        set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    else()
        add_library(${name} SHARED ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${ARG_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    hxb_target_flags(${name})
    install(TARGETS ${name} LIBRARY DESTINATION bin RUNTIME DESTINATION bin)
endfunction()

# The environment that points a test at the private MariaDB server of the build tree
# (scripts/local-mariadb.sh, started and stopped by the "mariadb" test fixture). One variable,
# because gtest_discover_tests cannot hand a list of them on.
set(HXB_MARIADB_PORT 3307 CACHE STRING "Port of the tests' private MariaDB server")
set(HXB_TEST_MARIADB_ENV "HXB_TEST_DB=mariadb://hxb:hxb-test@127.0.0.1:${HXB_MARIADB_PORT}")

# hxb_add_test(name SOURCES ... LIBS ... [PREFIX text] [MARIADB_FILTER gtest-filter])
# A GoogleTest executable; each TEST becomes its own CTest case, its name preceded by PREFIX
# (so that `ctest -R <prefix>` selects a component's tests). With MARIADB_FILTER, the
# database-facing cases it selects are registered a second time, with the suffix "_mariadb",
# running on the private MariaDB server.
function(hxb_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX;MARIADB_FILTER" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest hxbtestsupport)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    hxb_target_flags(${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    gtest_discover_tests(${name}
        TEST_PREFIX "${ARG_PREFIX}"
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        DISCOVERY_TIMEOUT 60)
    if(ARG_MARIADB_FILTER)
        gtest_discover_tests(${name}
            TEST_PREFIX "${ARG_PREFIX}"
            WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
            TEST_SUFFIX _mariadb
            TEST_FILTER ${ARG_MARIADB_FILTER}
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${HXB_TEST_MARIADB_ENV}"
                       FIXTURES_REQUIRED mariadb LABELS mariadb
            DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# Where scripts/modern-slurm.sh keeps the newer Slurm clusters (its HXB_SLURM_HOME).
set(HXB_SLURM_HOME "/var/lib/hxbserver-slurm" CACHE PATH
    "Directory of the Slurm 24.11 and 26.05 clusters that scripts/modern-slurm.sh runs")

# hxb_add_python_test(name SCRIPT file [MARIADB] [PER_JOB] [SLURM_MODERN])
# An end-to-end test written against Python's standard library (unittest). With MARIADB it is
# registered a second time as <name>_mariadb, its servers using the private MariaDB server;
# with PER_JOB once more as <name>_perjob, its servers polling Slurm once per job
# (Batchbay/poll_per_job=true); with SLURM_MODERN as <name>_24_11 and <name>_26_05 (label
# slurm_modern), on the clusters of scripts/modern-slurm.sh instead of the host's, and with
# PER_JOB as well as <name>_24_11_perjob and <name>_26_05_perjob.
function(hxb_add_python_test name)
    cmake_parse_arguments(ARG "MARIADB;PER_JOB;SLURM_MODERN" "SCRIPT;TIMEOUT" "" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/integration PYTHONDONTWRITEBYTECODE=1
                ${Python3_EXECUTABLE} ${ARG_SCRIPT} --binary $<TARGET_FILE:hxbserver>
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    if(ARG_MARIADB)
        add_test(NAME ${name}_mariadb
            COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/integration PYTHONDONTWRITEBYTECODE=1
                    ${HXB_TEST_MARIADB_ENV} HXB_MARIADB_SCRIPT=${CMAKE_SOURCE_DIR}/scripts/local-mariadb.sh
                    ${Python3_EXECUTABLE} ${ARG_SCRIPT} --binary $<TARGET_FILE:hxbserver>
            WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        set_tests_properties(${name}_mariadb PROPERTIES TIMEOUT ${ARG_TIMEOUT}
            FIXTURES_REQUIRED mariadb LABELS mariadb)
    endif()
    if(ARG_PER_JOB)
        add_test(NAME ${name}_perjob
            COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/integration PYTHONDONTWRITEBYTECODE=1
                    HXB_POLL_PER_JOB=1
                    ${Python3_EXECUTABLE} ${ARG_SCRIPT} --binary $<TARGET_FILE:hxbserver>
            WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        set_tests_properties(${name}_perjob PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_SLURM_MODERN)
        foreach(version 24.11 26.05)
            string(REPLACE "." "_" suffix ${version})
            add_test(NAME ${name}_${suffix}
                COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/integration PYTHONDONTWRITEBYTECODE=1
                        HXB_SLURM_BINDIR=${HXB_SLURM_HOME}/${version}/bin
                        ${Python3_EXECUTABLE} ${ARG_SCRIPT} --binary $<TARGET_FILE:hxbserver>
                WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
            set_tests_properties(${name}_${suffix} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS slurm_modern)
            if(ARG_PER_JOB)
                add_test(NAME ${name}_${suffix}_perjob
                    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/integration
                            PYTHONDONTWRITEBYTECODE=1 HXB_POLL_PER_JOB=1 HXB_SLURM_BINDIR=${HXB_SLURM_HOME}/${version}/bin
                            ${Python3_EXECUTABLE} ${ARG_SCRIPT} --binary $<TARGET_FILE:hxbserver>
                    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
                set_tests_properties(${name}_${suffix}_perjob PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS slurm_modern)
            endif()
        endforeach()
    endif()
endfunction()

# hxb_add_fuzzer(name SOURCES ... LIBS ...)
# A libFuzzer executable (HXB_FUZZ builds only), written to <build>/fuzz/.
function(hxb_add_fuzzer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
                                             AUTOMOC OFF)
endfunction()

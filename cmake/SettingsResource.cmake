# Crash-report settings resource: tools/form2bin.py turns a form text into the binary form stream that
# is embedded as RCDATA "TZUNEXCEPT".
#   zun_add_settings(<target> [SOURCE <form text>])   default source: zunExceptSettings.txt
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/WriteFile.cmake)

set(ZUN_FORM2BIN ${CMAKE_SOURCE_DIR}/tools/form2bin.py CACHE INTERNAL "")

function(zun_add_settings target)
    cmake_parse_arguments(S "" "SOURCE" "" ${ARGN})
    if(NOT S_SOURCE)
        set(S_SOURCE ${CMAKE_SOURCE_DIR}/zunExceptSettings.txt)
    endif()
    set(dir ${CMAKE_BINARY_DIR}/settings/${target})
    set(bin ${dir}/TZUNEXCEPT.bin)
    set(rc ${dir}/TZUNEXCEPT.rc)
    add_custom_command(
        OUTPUT ${bin}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${PYTHON3} ${ZUN_FORM2BIN} ${S_SOURCE} ${bin}
        DEPENDS ${ZUN_FORM2BIN} ${S_SOURCE}
        COMMENT "Settings resource of ${target}"
        VERBATIM)
    zun_write_file(${rc} "TZUNEXCEPT RCDATA \"${bin}\"\n")
    add_custom_target(${target}_settings DEPENDS ${bin})
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${bin})
    add_dependencies(${target} ${target}_settings)
    # For zun_add_symbols(MINIMAL), which gives the final link a copy with the symbol identity.
    set_target_properties(${target} PROPERTIES ZUN_SETTINGS_SOURCE ${S_SOURCE} ZUN_SETTINGS_RC ${rc})
endfunction()

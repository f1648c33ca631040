# The library's own symbol data in a module: resources "EXCEPT" and "CALIBRATE" of type "ZUN".
#   zun_add_symbols(<target> [MINIMAL] [STRIP])   call it last, once the target's sources, libraries and settings
#                                                 are set
#   zun_strip(<target>)                           a module without symbol data, stripped the same way
# The target's compiled sources move into an OBJECT library (<target>_objects) that two links share:
#   1. <target>_link1 links them (same libraries, options, resources and output name, in symbols/<target>/link1);
#   2. tools/make_symbols.py reads its symbols (nm -C) and DWARF line table into EXCEPT.bin, and writes the
#      20 placeholder bytes of CALIBRATE.bin;
#   3. <target> links them again with both resources;
#   4. tools/check_relink.py fails the build unless every section but .rsrc kept its contents and address, and
#      the headers differ only where .rsrc's size, the time stamp and the checksum lead;
#   5. make_symbols.py finish fills CALIBRATE from the final headers and the anchors CalibrateCode and
#      CalibrateData, then writes the PE checksum. A failed step deletes the module.
# STRIP (the shipped programs): before steps 4 and 5, make_symbols.py strip moves the module's DWARF and symbols
# to "<module base name>.debug" beside it and leaves a ".gnu_debuglink" to it; the checks and the anchors read
# that file, and the outside tools (nm, addr2line, llvm-dwarfdump) are pointed at it.
# MINIMAL (test programs, DLLs): the resource holds the minimal form, the full data goes to "<module>.zun" beside
# the module, and the settings resource "TZUNEXCEPT" (zun_add_settings, else zunExceptSettings.txt) gets
# "MinDebugInfo" = the identity text of the ".zun" data.
# A DLL gets a fixed image base derived from its target name (0x60000000-0x6fff0000): ld's automatic one depends on
# the output path and would differ between the two links.
# Names are nm's: C++ routines carry their parameter lists, so a routine that a test or a module binds by name
# at run time (FindPublic with a unit and a name) is declared extern "C".
include_guard(GLOBAL)

set(ZUN_MAKE_SYMBOLS ${CMAKE_SOURCE_DIR}/tools/make_symbols.py CACHE INTERNAL "")
set(ZUN_CHECK_RELINK ${CMAKE_SOURCE_DIR}/tools/check_relink.py CACHE INTERNAL "")
find_program(ZUN_CXXFILT NAMES ${TOOL_PREFIX}-c++filt REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/SettingsResource.cmake)

function(zun_add_symbols target)
    cmake_parse_arguments(S "MINIMAL;STRIP" "" "" ${ARGN})
    get_target_property(type ${target} TYPE)
    if(S_MINIMAL)
        get_target_property(form ${target} ZUN_SETTINGS_SOURCE)
        if(NOT form)
            zun_add_settings(${target})
        endif()
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
        # ld derives a DLL's automatic image base from its output path, which differs between the two links.
        string(MD5 hash ${target})
        string(SUBSTRING ${hash} 0 3 hash)
        math(EXPR base "0x60000000 + (0x${hash} << 16)" OUTPUT_FORMAT HEXADECIMAL)
        target_link_options(${target} PRIVATE -Wl,--image-base,${base})
    endif()
    get_target_property(sources ${target} SOURCES)

    # Compiled once: the sources move into an object library with the target's compile settings.
    set(compiled)
    set(rest)
    foreach(s IN LISTS sources)
        if(s MATCHES "\\.(c|cc|cpp|cxx|S|s)$")
            list(APPEND compiled ${s})
        else()
            list(APPEND rest ${s})
        endif()
    endforeach()
    if(compiled)
        add_library(${target}_objects OBJECT ${compiled})
        foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
            get_target_property(v ${target} ${p})
            if(v)
                set_property(TARGET ${target}_objects PROPERTY ${p} "${v}")
            endif()
        endforeach()
        get_target_property(libs ${target} LINK_LIBRARIES)
        if(libs)
            target_link_libraries(${target}_objects PRIVATE ${libs})
        endif()
        # Resource scripts that libraries pass on (INTERFACE_SOURCES) are compiled into the target itself.
        set(rest "$<FILTER:$<TARGET_OBJECTS:${target}_objects>,EXCLUDE,[.]rc[.]res$>" ${rest})
        set_property(TARGET ${target} PROPERTY SOURCES ${rest})
    endif()

    # The first link: the same inputs under the same file name (an export table names its module), with
    # placeholders of the two resources (the same objects give the same symbol table).
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/symbols/${target})
    set(first ${target}_link1)
    set(placeholder ${dir}/link1/placeholder.bin)
    set(placeholderRc ${dir}/link1/Symbols.rc)
    zun_write_file(${placeholder} "zunSymbolMap placeholder\n")
    zun_write_file(${placeholderRc} "EXCEPT ZUN \"${placeholder}\"\nCALIBRATE ZUN \"${placeholder}\"\n")
    if(type STREQUAL "EXECUTABLE")
        add_executable(${first} ${rest} ${placeholderRc})
    elseif(type STREQUAL "SHARED_LIBRARY")
        add_library(${first} SHARED ${rest} ${placeholderRc})
    else()
        message(FATAL_ERROR "zun_add_symbols: ${target} is neither a program nor a DLL")
    endif()
    foreach(p LINK_LIBRARIES LINK_OPTIONS WIN32_EXECUTABLE PREFIX SUFFIX OUTPUT_NAME LINK_DEPENDS)
        get_target_property(v ${target} ${p})
        if(NOT v STREQUAL "v-NOTFOUND")
            set_property(TARGET ${first} PROPERTY ${p} "${v}")
        endif()
    endforeach()
    get_target_property(deps ${target} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
        add_dependencies(${first} ${deps})
    endif()
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set_property(TARGET ${first} PROPERTY OUTPUT_NAME ${target})
    endif()
    set_target_properties(${first} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir}/link1
                          LIBRARY_OUTPUT_DIRECTORY ${dir}/link1 ARCHIVE_OUTPUT_DIRECTORY ${dir}/link1)

    # The symbol data and the placeholder.
    set(except ${dir}/EXCEPT.bin)
    set(calibrate ${dir}/CALIBRATE.bin)
    set(outputs ${except} ${calibrate})
    set(args generate --image $<TARGET_FILE:${first}> --out ${except} --calibrate ${calibrate}
             --nm ${CMAKE_NM} --objdump ${CMAKE_OBJDUMP} --cxxfilt ${ZUN_CXXFILT})
    if(S_MINIMAL)
        get_target_property(form ${target} ZUN_SETTINGS_SOURCE)
        set(zunOut ${dir}/symbols.zun)
        set(settingsText ${dir}/settings.txt)
        list(APPEND outputs ${zunOut} ${dir}/identity.txt ${settingsText})
        list(APPEND args --minimal --zun ${zunOut} --identity ${dir}/identity.txt --settings-in ${form}
             --settings-out ${settingsText})
    endif()
    add_custom_command(
        OUTPUT ${outputs}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${PYTHON3} ${ZUN_MAKE_SYMBOLS} ${args}
        DEPENDS ${first} ${ZUN_MAKE_SYMBOLS}
        COMMENT "Symbol data of ${target}"
        VERBATIM)
    add_custom_target(${target}_symbols DEPENDS ${outputs})

    set(rc ${dir}/Symbols.rc)
    zun_write_file(${rc} "EXCEPT ZUN \"${except}\"\nCALIBRATE ZUN \"${calibrate}\"\n")
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${except};${calibrate}")
    add_dependencies(${target} ${target}_symbols)

    if(S_MINIMAL)
        # The final link's settings carry the identity; the first link keeps the target's own settings.
        get_target_property(oldRc ${target} ZUN_SETTINGS_RC)
        if(oldRc)
            get_target_property(srcs ${target} SOURCES)
            list(REMOVE_ITEM srcs ${oldRc})
            set_property(TARGET ${target} PROPERTY SOURCES ${srcs})
        endif()
        set(bin ${dir}/TZUNEXCEPT.bin)
        add_custom_command(
            OUTPUT ${bin}
            COMMAND ${PYTHON3} ${ZUN_FORM2BIN} ${settingsText} ${bin}
            DEPENDS ${ZUN_FORM2BIN} ${settingsText}
            COMMENT "Settings resource of ${target} with its symbol identity"
            VERBATIM)
        add_custom_target(${target}_minsettings DEPENDS ${bin})
        add_dependencies(${target}_minsettings ${target}_symbols)
        set(settingsRc ${dir}/TZUNEXCEPT.rc)
        zun_write_file(${settingsRc} "TZUNEXCEPT RCDATA \"${bin}\"\n")
        target_sources(${target} PRIVATE ${settingsRc})
        set_source_files_properties(${settingsRc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${bin})
        add_dependencies(${target} ${target}_minsettings)
    endif()

    set(post)
    set(finishArgs)
    if(S_STRIP)
        set(debug $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.debug)
        list(APPEND post COMMAND ${PYTHON3} ${ZUN_MAKE_SYMBOLS} strip --image $<TARGET_FILE:${target}>
             --debug ${debug} --objcopy ${CMAKE_OBJCOPY})
        set(finishArgs --symbols ${debug})
    endif()
    list(APPEND post COMMAND ${PYTHON3} ${ZUN_CHECK_RELINK} --delete-on-failure $<TARGET_FILE:${first}>
                     $<TARGET_FILE:${target}>
             COMMAND ${PYTHON3} ${ZUN_MAKE_SYMBOLS} finish --image $<TARGET_FILE:${target}> ${finishArgs}
                     --nm ${CMAKE_NM})
    if(S_MINIMAL)
        list(APPEND post COMMAND ${CMAKE_COMMAND} -E copy ${zunOut}
             $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.zun)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD ${post} COMMENT "Checking and finishing ${target}" VERBATIM)
    # A changed check or finish links the module again, so that the steps after the link run again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZUN_CHECK_RELINK} ${ZUN_MAKE_SYMBOLS})
endfunction()

# A module without symbol data shipped (or measured) like the programs: its DWARF and symbols to
# "<module base name>.debug" beside it, the module stripped with a debug link to it.
function(zun_strip target)
    set(debug $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.debug)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${PYTHON3} ${ZUN_MAKE_SYMBOLS} strip --image $<TARGET_FILE:${target}> --debug ${debug}
                --objcopy ${CMAKE_OBJCOPY}
        COMMENT "Stripping ${target}" VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZUN_MAKE_SYMBOLS})
endfunction()

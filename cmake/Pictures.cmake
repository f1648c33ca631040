# Built-in pictures: tools/make_pictures.py draws them into ${CMAKE_BINARY_DIR}/pictures at build time.
#   ZUN_PICTURES_DIR, ZUN_PICTURES_RC   output folder and the generated resource script
#   target "pictures"                   runs the generator
#   zun_add_pictures(<target>)          compiles the resource script into <target>
include_guard(GLOBAL)

set(ZUN_PICTURES_DIR ${CMAKE_BINARY_DIR}/pictures CACHE INTERNAL "")
set(ZUN_PICTURES_RC ${ZUN_PICTURES_DIR}/Pictures.rc CACHE INTERNAL "")
set(ZUN_PICTURES_TOOL ${CMAKE_SOURCE_DIR}/tools/make_pictures.py CACHE INTERNAL "")

add_custom_command(
    OUTPUT ${ZUN_PICTURES_RC}
    COMMAND ${PYTHON3} ${ZUN_PICTURES_TOOL} ${ZUN_PICTURES_DIR}
    DEPENDS ${ZUN_PICTURES_TOOL}
    COMMENT "Drawing built-in pictures"
    VERBATIM)
add_custom_target(pictures DEPENDS ${ZUN_PICTURES_RC})

function(zun_add_pictures target)
    target_sources(${target} PRIVATE ${ZUN_PICTURES_RC})
    set_source_files_properties(${ZUN_PICTURES_RC} TARGET_DIRECTORY ${target} PROPERTIES
        GENERATED TRUE
        INCLUDE_DIRECTORIES ${ZUN_PICTURES_DIR})
    add_dependencies(${target} pictures)
endfunction()

# The two editions of the branding editor, built from the same units with their own edition description.

# The editor window and its units; each program adds its edition file (Edition()) and start.
add_library(Editor STATIC
    ${CMAKE_SOURCE_DIR}/MainForm.cpp
    ${CMAKE_SOURCE_DIR}/TreeItems.cpp
    ${CMAKE_SOURCE_DIR}/GlyphSupport.cpp
    ${CMAKE_SOURCE_DIR}/Fileworks.cpp)
zun_code(Editor)
target_link_libraries(Editor PUBLIC Reusable Runtime)

if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/Pictures.cmake)
    include(${CMAKE_SOURCE_DIR}/cmake/Pictures.cmake)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/SettingsResource.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/Symbols.cmake)

# zun_add_program(<name>): the program <name> from <name>.cpp, <name>Edition.cpp and <name>.rc, with the start-up
# object, the crash-report settings, the built-in pictures and the symbol data; shipped stripped, its debug
# information in <name>.debug beside it.
function(zun_add_program name)
    add_executable(${name} WIN32 ${CMAKE_SOURCE_DIR}/Startup.cpp ${CMAKE_SOURCE_DIR}/${name}.cpp
                                 ${CMAKE_SOURCE_DIR}/${name}Edition.cpp ${CMAKE_SOURCE_DIR}/${name}.rc)
    zun_code(${name})
    zun_link(${name})
    target_link_libraries(${name} PRIVATE Editor Reusable zunExcept Runtime)
    zun_add_settings(${name})
    if(COMMAND zun_add_pictures)
        zun_add_pictures(${name})
    endif()
    zun_add_symbols(${name} STRIP)
endfunction()

zun_add_program(Velmora)
zun_add_program(Talvesk)

# The screenshot helper of tools/run-app.sh (without a display): a program's window through the GUI driver.
add_executable(AppShot ${CMAKE_SOURCE_DIR}/tools/AppShot.cpp ${CMAKE_SOURCE_DIR}/tests/gui/GuiDriver.cpp)
zun_code(AppShot)
zun_link(AppShot)
target_link_libraries(AppShot PRIVATE Runtime)

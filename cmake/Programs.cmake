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

add_executable(Velmora WIN32 ${CMAKE_SOURCE_DIR}/Startup.cpp ${CMAKE_SOURCE_DIR}/Velmora.cpp ${CMAKE_SOURCE_DIR}/VelmoraEdition.cpp
                             ${CMAKE_SOURCE_DIR}/Velmora.rc)
zun_code(Velmora)
zun_link(Velmora)
target_link_libraries(Velmora PRIVATE Editor Reusable zunExcept Runtime)
include(${CMAKE_SOURCE_DIR}/cmake/SettingsResource.cmake)
zun_add_settings(Velmora)
if(COMMAND zun_add_pictures)
    zun_add_pictures(Velmora)
endif()

# zun_write_file(<path> <content>): writes a file at configure time only when its content changes, so that a
# configure run with nothing changed leaves the file's time alone and rebuilds nothing that depends on it.
include_guard(GLOBAL)

function(zun_write_file path content)
    file(WRITE ${path}.new "${content}")
    file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
    file(REMOVE ${path}.new)
endfunction()

# kitbox::warnings: the warning set every target of this repository compiles with.
add_library(kitbox-warnings INTERFACE)
target_compile_options(kitbox-warnings INTERFACE -Wall -Wextra)
add_library(kitbox::warnings ALIAS kitbox-warnings)

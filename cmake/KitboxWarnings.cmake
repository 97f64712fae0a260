# Every target of this repository compiles with the same warning set.
add_compile_options(-Wall -Wextra)


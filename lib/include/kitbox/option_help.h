// Writing one option entry of a help text. On a capable terminal the option's name becomes a bold
// hyperlink into the online manual (--help and --version link to the program's home page).
#pragma once

// entry: a translated line of option names ("  -g, --group=GROUP") followed by indented
// description lines. command_name is the program whose manual section the link names. Written
// to standard output. Whether links are written is decided once, from TERM, at the first call.
void print_option_help(const char *command_name, const char *entry);

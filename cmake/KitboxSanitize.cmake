# KITBOX_SANITIZE builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer.
# Tests that check link-time properties (NEEDED entries, exported symbols) see KITBOX_SANITIZED
# and skip, since the sanitizer runtimes change exactly those. Directories that must keep some
# code uninstrumented filter these options out and add KITBOX_SANITIZE_OPTIONS back where they can.
# The vptr check is left out: it probes memory through a pipe, so in a process that has run out of
# descriptors (which the broker must survive) every virtual call is reported as a bad object.
set(KITBOX_SANITIZE_OPTIONS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
if(KITBOX_SANITIZE)
  add_compile_options(${KITBOX_SANITIZE_OPTIONS})
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KITBOX_SANITIZED=1)
endif()

# kitbox::sanitize: with KITBOX_SANITIZE, AddressSanitizer and UndefinedBehaviorSanitizer for the
# targets that link it; otherwise nothing. Tests that check link-time properties (NEEDED entries,
# exported symbols) see KITBOX_SANITIZED and skip, since the sanitizer runtimes change exactly those.
# The vptr check is left out: it probes memory through a pipe, so in a process that has run out of
# descriptors (which the broker must survive) every virtual call is reported as a bad object.
option(KITBOX_SANITIZE "build the user-space code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
add_library(kitbox-sanitize INTERFACE)
if(KITBOX_SANITIZE)
  target_compile_options(kitbox-sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kitbox-sanitize INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(kitbox-sanitize INTERFACE KITBOX_SANITIZED=1)
endif()
add_library(kitbox::sanitize ALIAS kitbox-sanitize)

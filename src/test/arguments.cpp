// The process-wide argument cursor.
#include "arguments.h"

argument_cursor arguments;

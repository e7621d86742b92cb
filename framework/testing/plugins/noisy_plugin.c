/* The working test plug-in, printing a line to standard output as soon as it is loaded: the
 * loader's document then no longer stands alone on its output, and discovery must refuse it. */
#include <stdio.h>

#include "test_plugin.c"

__attribute__((constructor)) static void announce(void) {
    fputs("noisy plugin loaded\n", stdout);
}

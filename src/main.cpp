/*
 * Passes the arguments to zentrava_main and exits with its result.
 */
#include "zentrava.h"

int main(int argc, char** argv) {
    return zentrava_main(argc, argv);
}

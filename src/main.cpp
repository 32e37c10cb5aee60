/*
 * Passes the command line to brepl_main and returns its status.
 */
#include "front/driver.h"

int main(int argc, char* argv[]) {
    return brepl_main(argc, argv);
}

/*
 * Starts the daemon and returns its result as exit status.
 */
#include "mirvalod/Mirvalod.h"

int main(int argc, char** argv)
{
    return mirvalo::mirvalodMain(argc, argv);
}

/*
 * Passes argc and argv to installer_main; its result becomes the exit code.
 */
#include "installer/installer.h"

int main(int argc, char** argv) { return installer_main(argc, argv); }

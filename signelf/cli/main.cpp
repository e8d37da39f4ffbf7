#include "Driver.h"

// Signs ELF files, verifies them and lists their certificates.
int main(int argc, char** argv) { return qvsignelf::runTool(argc, argv); }

#include "program/korvexec.h"

int main(int argc, char** argv) { korv::korvexec_main(argc, argv); }

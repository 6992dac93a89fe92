#define VARNO_HEADER_SECOND_UNIT
#include "header_check.cpp"

// own_names.c as C++: the same short names the program's own, under C++'s
// rules (a constant of the header's would be a redefinition).
#include "own_names.c"

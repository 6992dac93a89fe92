/* Signals the event whose handle value it is given, as a command run by the
 * tool would use a handle it inherited: "varno-test-handle-probe VALUE".
 * Exit 0 when the handle is an event it could signal, 3 when it has none. */
#include <windows.h>

#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const HANDLE handle = (HANDLE)(ULONG_PTR)strtoul(argv[1], NULL, 10);
    return SetEvent(handle) ? 0 : 3;
}

// The module's entry routine. The module has nothing to set up or free for
// a process or a thread, so every notification simply succeeds.
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/) { return 1; }

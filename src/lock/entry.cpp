// The library's own entry routine, apart from the core that the tool and the
// tests link too. The module has nothing to set up or free for a process or
// a thread, so every notification simply succeeds. Natively there is no
// entry routine: the loader runs the core's few constructors.
#if defined(_WIN32)
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/) { return 1; }
#endif

// placeholder
extern "C" void __real___cxa_throw(void*, void*, void (*)(void*));
// Passes every throw straight to the real __cxa_throw, recording nothing.
extern "C" void __wrap___cxa_throw(void* obj, void* type, void (*dest)(void*)) { __real___cxa_throw(obj, type, dest); }

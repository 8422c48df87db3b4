// Each binary of the program carries its own copy of the unwinder
// (-static-libgcc). A copy fills its table of register sizes on its first
// unwinding, and an exception that another copy began may pass through this
// binary's frames, whose personality routine writes registers through this
// copy: without the table it aborts. One unwinding of a single frame, as the
// binary loads, fills it. A program that embeds the core library may have
// the shared unwinder loaded, which the core library's exceptions meet in
// that program's frames: it is readied the same way.
#include <dlfcn.h>
#include <unwind.h>

#if defined(__cpp_exceptions)
namespace {

_Unwind_Reason_Code StopAtOnce(struct _Unwind_Context*, void*) { return _URC_NORMAL_STOP; }

using Backtrace = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);

struct FillRegisterTables {
    FillRegisterTables() {
        _Unwind_Backtrace(StopAtOnce, nullptr);
        // This binary's own copy is hidden: only a shared one is found.
        if (void* shared = ::dlsym(RTLD_DEFAULT, "_Unwind_Backtrace")) {
            reinterpret_cast<Backtrace>(shared)(StopAtOnce, nullptr);
        }
    }
};
const FillRegisterTables fillRegisterTables;

}  // namespace
#endif

/* Runtime entry points whose byte forms are fixed: the crash-report library patches their entries,
   the 32-bit displacements of their direct calls, or the pointer operands of their indirect forms. Each patched
   field lies within an aligned 8-byte span (".p2align 3" before an instruction where it would not), so that one
   locked write changes it while other threads may run there. */
        .intel_syntax noprefix
        .text

/* void __wrap___cxa_throw(obj, type, dest): jmp [Rt_RaiseExceptProc]  (FF 25 site) */
        .globl ___wrap___cxa_throw
        .def ___wrap___cxa_throw; .scl 2; .type 32; .endef
        .p2align 4
___wrap___cxa_throw:
        jmp     dword ptr [_Rt_RaiseExceptProc]
        .p2align 4, 0xcc

/* Exception* Rt_HandleAnyException(record, context): mov edx,[Rt_ExceptObjProc] (8B 15 site) */
        .globl _Rt_HandleAnyException
        .def _Rt_HandleAnyException; .scl 2; .type 32; .endef
        .p2align 4
_Rt_HandleAnyException:
        push    ebp
        mov     ebp, esp
        .p2align 3
        mov     edx, dword ptr [_Rt_ExceptObjProc]
        push    dword ptr [ebp+12]
        push    dword ptr [ebp+8]
        call    edx
        add     esp, 8
        pop     ebp
        ret

/* Exception* Rt_HandleOnException(record, context): call [Rt_ExceptObjProc] (FF 15 site) */
        .globl _Rt_HandleOnException
        .def _Rt_HandleOnException; .scl 2; .type 32; .endef
        .p2align 4
_Rt_HandleOnException:
        push    ebp
        mov     ebp, esp
        push    dword ptr [ebp+12]
        push    dword ptr [ebp+8]
        call    dword ptr [_Rt_ExceptObjProc]
        add     esp, 8
        pop     ebp
        ret

/* void __wrap___cxa_end_catch(): done-except, calls Rt_DoneExcept (call site) */
        .globl ___wrap___cxa_end_catch
        .def ___wrap___cxa_end_catch; .scl 2; .type 32; .endef
        .p2align 4
___wrap___cxa_end_catch:
        push    ebp
        mov     ebp, esp
        call    _Rt_DoneExcept
        pop     ebp
        ret

/* void Rt_Halt(code): 1st call prepare, 2nd call the error-message writer, 3rd the unit finalisation */
        .globl _Rt_Halt
        .def _Rt_Halt; .scl 2; .type 32; .endef
        .p2align 4
_Rt_Halt:
        push    ebp
        mov     ebp, esp
        mov     eax, dword ptr [ebp+8]
        mov     dword ptr [_Rt_ExitCode], eax
        call    _Rt_HaltPrepare
        call    _Rt_WriteErrorMessage
        .p2align 3
        call    _Rt_FinalizeUnits
        push    dword ptr [_Rt_ExitCode]
        call    dword ptr [__imp__ExitProcess@4]
        pop     ebp
        ret

/* void Rt_InitUnits(): run the inits; on failure finalise what ran and halt with code 1 */
        .globl _Rt_InitUnits
        .def _Rt_InitUnits; .scl 2; .type 32; .endef
        .p2align 4
_Rt_InitUnits:
        push    ebp
        mov     ebp, esp
        call    _Rt_RunUnitInits
        test    eax, eax
        jnz     1f
        .p2align 3
        call    _Rt_FinalizeUnits
        push    1
        call    _Rt_Halt
1:      pop     ebp
        ret

/* void Rt_DoneUnits(): unit finaliser (call site) */
        .globl _Rt_DoneUnits
        .def _Rt_DoneUnits; .scl 2; .type 32; .endef
        .p2align 4
_Rt_DoneUnits:
        push    ebp
        mov     ebp, esp
        call    _Rt_FinalizeUnits
        pop     ebp
        ret

/* DWORD __stdcall Rt_ThreadStart(TThreadRec* rec): thread start routine. A plain routine is called
   through Rt_CallThreadFunc; a thread object's execute through its virtual slot 2 (FF 52 08). */
        .globl _BeginThread_Begin
        .globl _BeginThread_End
        .globl _Rt_ThreadStart@4
        .def _Rt_ThreadStart@4; .scl 2; .type 32; .endef
        .p2align 4
_BeginThread_Begin:
_Rt_ThreadStart@4:
        push    ebp
        mov     ebp, esp
        push    ebx
        push    esi
        mov     eax, dword ptr [ebp+8]
        mov     ebx, dword ptr [eax]        /* Func */
        mov     esi, dword ptr [eax+4]      /* Param or thread object */
        push    eax
        call    _Rt_FreeThreadRec
        add     esp, 4
        test    ebx, ebx
        jz      2f
        push    esi
        push    ebx
        call    _Rt_CallThreadFunc
        add     esp, 8
        jmp     3f
2:      mov     ecx, esi
        mov     edx, dword ptr [ecx]
        call    dword ptr [edx+8]
        xor     eax, eax
3:      pop     esi
        pop     ebx
        pop     ebp
        ret     4
_BeginThread_End:

/* void Rt_SyncCheck(TSyncRec* rec): run the method; if it raised, acquire its exception (call site) */
        .globl _Rt_SyncCheck
        .def _Rt_SyncCheck; .scl 2; .type 32; .endef
        .p2align 4
_Rt_SyncCheck:
        push    ebp
        mov     ebp, esp
        push    ebx
        mov     ebx, dword ptr [ebp+8]
        push    ebx
        call    _Rt_SyncInvoke
        add     esp, 4
        test    eax, eax
        jz      4f
        push    ebx
        .p2align 3
        call    _Rt_AcquireExceptionObject
        add     esp, 4
        mov     dword ptr [ebx], eax        /* TSyncRec.Acquired */
4:      pop     ebx
        pop     ebp
        ret

/* void __stdcall Rt_CaptureContext(CONTEXT* context): RtlCaptureContext's registers where the system has none
   (before XP): EAX to EDI, the flags and the segments at the call; EBP, EIP and ESP of the caller's frame as when
   the caller returns ([ebp], [ebp+4] and ebp+8 of its frame); ContextFlags CONTEXT_FULL. Changes no register and
   no flag. */
        .globl _Rt_CaptureContext@4
        .def _Rt_CaptureContext@4; .scl 2; .type 32; .endef
        .p2align 4
_Rt_CaptureContext@4:
        push    ebp
        mov     ebp, esp
        pushfd                              /* the flags before anything here could change them */
        push    eax
        mov     eax, dword ptr [ebp+8]      /* context */
        pop     dword ptr [eax+0xb0]        /* Eax */
        pop     dword ptr [eax+0xc0]        /* EFlags */
        mov     dword ptr [eax], 0x10007    /* ContextFlags: CONTEXT_FULL */
        mov     dword ptr [eax+0xac], ecx   /* Ecx */
        mov     dword ptr [eax+0xa8], edx   /* Edx */
        mov     dword ptr [eax+0xa4], ebx   /* Ebx */
        mov     dword ptr [eax+0xa0], esi   /* Esi */
        mov     dword ptr [eax+0x9c], edi   /* Edi */
        mov     ecx, dword ptr [ebp]        /* the caller's frame */
        mov     edx, dword ptr [ecx]
        mov     dword ptr [eax+0xb4], edx   /* Ebp: the frame the caller returns to */
        mov     edx, dword ptr [ecx+4]
        mov     dword ptr [eax+0xb8], edx   /* Eip: the caller's return address */
        lea     edx, [ecx+8]
        mov     dword ptr [eax+0xc4], edx   /* Esp: above that return address */
        mov     ecx, 0                      /* the segments zero-extended (mov, not xor: the flags stay) */
        mov     cx, gs
        mov     dword ptr [eax+0x8c], ecx
        mov     cx, fs
        mov     dword ptr [eax+0x90], ecx
        mov     cx, es
        mov     dword ptr [eax+0x94], ecx
        mov     cx, ds
        mov     dword ptr [eax+0x98], ecx
        mov     cx, cs
        mov     dword ptr [eax+0xbc], ecx
        mov     cx, ss
        mov     dword ptr [eax+0xc8], ecx
        mov     edx, dword ptr [eax+0xa8]
        mov     ecx, dword ptr [eax+0xac]
        mov     eax, dword ptr [eax+0xb0]
        pop     ebp
        ret     4

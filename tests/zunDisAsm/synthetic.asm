; Synthetic routines for the function analyser tests, in the shapes the analyser recognises. Some of them
; (exception frames, handler tables, jump tables right behind the jump) never occur in gcc output.
        bits 32
        section .text

        global _synth_ret, _synth_shortjmp, _synth_case, _synth_seh, _synth_noreturn, _synth_custom_noreturn
        global _synth_calls_custom, _synth_loop, _synth_regcall, _synth_unknownjmp, _synth_onexcept
        global _synth_onexcept_big, _synth_handle_on, _synth_handle_any, _synth_anyexcept, _synth_far
        global _synth_cell, _synth_interceptable, _synth_finally, _synth_handle_finally, _synth_invalid
        global _synth_farjmp
        extern _abort

_synth_handle_on:                       ; stand-ins for the runtime's helpers
        ret
_synth_handle_any:
        ret
_synth_handle_finally:
        ret
_synth_custom_noreturn:
        ret

; single ret
_synth_ret:
        ret

; a short jump in the first 6 bytes
_synth_shortjmp:
        jmp short .x
        nop
        nop
        nop
        nop
        nop
        nop
.x:     ret

; cmp eax, 5 / ja / jmp [eax*4 + table] with the table right behind the jump
_synth_case:
        push ebp
        mov ebp, esp
        mov eax, [ebp+8]
        cmp eax, 5
        ja .default
        jmp [.table + eax*4]
.table: dd .c0, .c1, .c2, .c3, .c4, .c5
.c0:    mov eax, 10
        jmp .done
.c1:    mov eax, 11
        jmp .done
.c2:    mov eax, 12
        jmp .done
.c3:    mov eax, 13
        jmp .done
.c4:    mov eax, 14
        jmp .done
.c5:    mov eax, 15
        jmp .done
.default:
        xor eax, eax
.done:  pop ebp
        ret

; hand-built exception frame: push offset handler; push dword [fs:0]; mov [fs:0], esp
_synth_seh:
        push ebp
        mov ebp, esp
        push dword .handler
        push dword [fs:0]
        mov [fs:0], esp
        xor eax, eax
        pop dword [fs:0]
        add esp, 4
        pop ebp
        ret
.handler:
        mov eax, 1
        ret

; a call that never returns ends the area: the bytes behind it are not code
_synth_noreturn:
        push ebp
        mov ebp, esp
        call _abort
        db 0x0F, 0x0B, 0xFF, 0xFF

_synth_calls_custom:
        push ebp
        mov ebp, esp
        call _synth_custom_noreturn
        db 0xFF, 0xFF

; backward branch into the entry's area splits it
_synth_loop:
        xor eax, eax
.l:     inc eax
        cmp eax, 10
        jb .l
        ret

; a register loaded with the address of a cell: call [eax] gets its target
_synth_regcall:
        push ebp
        mov ebp, esp
        mov eax, _synth_cell
        call [eax]
        pop ebp
        ret

; jmp eax: unknown target; the hole behind it is parsed as a gap inside the routine's extent
_synth_unknownjmp:
        push ebp
        mov ebp, esp
        mov eax, [ebp+8]
        test eax, eax
        jz .out
        jmp eax
.hole:  mov eax, 2
        pop ebp
        ret
.out:   xor eax, eax
        pop ebp
        ret

; call to the handle-on helper followed by its table: count, then (class, handler) pairs
_synth_onexcept:
        push ebp
        mov ebp, esp
        call _synth_handle_on
        dd 2
        dd 0, .h1
        dd 0, .h2
.h1:    mov eax, 1
        pop ebp
        ret
.h2:    mov eax, 2
        pop ebp
        ret

; the same with a count of 256: not a table, so the count's bytes are taken as code
_synth_onexcept_big:
        push ebp
        mov ebp, esp
        call _synth_handle_on
        dd 256
        pop ebp
        ret

; call to handle-any: the next instruction starts an area
_synth_anyexcept:
        push ebp
        mov ebp, esp
        call _synth_handle_any
        mov eax, 3
        pop ebp
        ret

; try/finally shape: push offset after; finally part; ret. The helper call is followed by a jump back to the
; finally part, whose pushed address is the continuation.
_synth_finally:
        push ebp
        mov ebp, esp
        test eax, eax
        jz .h
        push dword .after
.fin:   mov eax, 4
        ret
.h:     call _synth_handle_finally
        jmp .fin
.after: pop ebp
        ret

; far calls: call [cell] and a call to another routine
_synth_far:
        push ebp
        mov ebp, esp
        call [_synth_cell]
        call _synth_ret
        call _synth_ret
        pop ebp
        ret

; 6 straight bytes before anything else
_synth_interceptable:
        push ebp
        mov ebp, esp
        sub esp, 16
        mov eax, 1
        leave
        ret

_synth_invalid:
        push ebp
        db 0xFF, 0xFF

; the other ways out: a call through a jump stub, a far-pointer call (9A) and a tail jump to another routine
_synth_farjmp:
        push ebp
        mov ebp, esp
        call _synth_stub
        call 0x0023:0x12345678
        test eax, eax
        jz .out
        pop ebp
        jmp _synth_ret
.out:   pop ebp
        ret
_synth_stub:
        jmp [_synth_cell]

        section .data
_synth_cell:
        dd _synth_ret

; HIMEM.SYS of Tamblin DOS: a device driver that reports the extended memory the BIOS
; offers. It provides no XMS services and does not stay resident.
        BITS 16
        CPU 386
        ORG 0

%include "dosio.inc"

header:
        dd 0xFFFFFFFF
        dw 0x8000               ; character device
        dw strategy
        dw interrupt
        db "XMSXXXX0"

request: dd 0

strategy:
        mov [cs:request], bx
        mov [cs:request+2], es
        retf

interrupt:
        pushad
        push ds
        push es
        push cs
        pop ds
        les bx, [request]
        mov word [es:bx+3], 0x8103      ; unknown command
        cmp byte [es:bx+2], 0
        jne .done
        call init
        les bx, [request]
        mov word [es:bx+3], 0x0100      ; done
        mov word [es:bx+0x0E], 0        ; nothing stays resident
        mov [es:bx+0x10], cs
.done:
        pop es
        pop ds
        popad
        retf

init:
        PRINT banner
        ; INT 15h E801h: KB between 1 and 16 MB, 64 KB blocks above 16 MB.
        mov ax, 0xE801
        xor cx, cx
        xor dx, dx
        int 0x15
        jc .old
        jcxz .use_ax
        mov ax, cx
        mov bx, dx
.use_ax:
        movzx eax, ax
        movzx ebx, bx
        shl ebx, 6
        add eax, ebx
        jmp short .show
.old:
        mov ah, 0x88
        int 0x15
        jc .none
        movzx eax, ax
.show:
        test eax, eax
        jz .none
        push eax
        PRINT found1
        pop eax
        call print_dec
        PRINT found2
        jmp short .tail
.none:
        PRINT none
.tail:
        PRINT not_xms
        ret

        DOSIO_ROUTINES

banner:  db "HIMEM: Tamblin DOS extended memory report", 13, 10, "$"
found1:  db "HIMEM: $"
found2:  db " KB of extended memory found", 13, 10, "$"
none:    db "HIMEM: no extended memory found", 13, 10, "$"
not_xms: db "HIMEM: no XMS services are provided; driver not kept in memory", 13, 10, "$"

; MSCDEX.EXE of Tamblin DOS: looks for the CD-ROM device driver named with /D: (loaded
; from CONFIG.SYS, e.g. OAKCDROM.SYS) and says what it finds. This DOS has no CD-ROM file
; system, so no drive letter is assigned and nothing stays resident.
        BITS 16
        CPU 386

%include "mzexe.inc"
%include "dosio.inc"
        MZ_HEADER

start:
        mov ax, ds              ; PSP
        mov es, ax
        push cs
        pop ds
        PRINT banner
        ; /D:name in the command tail
        mov si, 0x81
        movzx cx, byte [es:0x80]
.scan:
        test cx, cx
        jz .no_name
        mov al, [es:si]
        inc si
        dec cx
        cmp al, '/'
        jne .scan
        cmp cx, 2
        jb .no_name
        mov al, [es:si]
        or al, 0x20
        cmp al, 'd'
        jne .scan
        cmp byte [es:si+1], ':'
        jne .scan
        add si, 2
        sub cx, 2
        mov di, dev_name
.name:
        jcxz .named
        mov al, [es:si]
        cmp al, ' '
        jbe .named
        cmp di, dev_name + 8
        jae .named
        mov [di], al
        inc si
        inc di
        dec cx
        jmp short .name
.named:
        cmp di, dev_name
        je .no_name
        mov byte [di], 0
        mov word [dev_name_end], di
        ; a loaded character device can be opened by its name
        mov ax, 0x3D00
        mov dx, dev_name
        int 0x21
        jc .missing
        mov bx, ax
        mov ah, 0x3E
        int 0x21
        PRINT found1
        call show_name
        PRINT found2
        mov ax, 0x4C00
        int 0x21
.missing:
        PRINT missing1
        call show_name
        PRINT missing2
        mov ax, 0x4C01
        int 0x21
.no_name:
        PRINT usage
        mov ax, 0x4C02
        int 0x21

show_name:
        mov di, [dev_name_end]
        mov byte [di], '$'
        PRINT dev_name
        mov byte [di], 0
        ret

        DOSIO_ROUTINES

banner:   db "MSCDEX: Tamblin DOS CD-ROM extension check", 13, 10, "$"
usage:    db "MSCDEX: name the CD-ROM driver with /D:name", 13, 10, "$"
found1:   db "MSCDEX: CD-ROM device driver $"
found2:   db " is loaded.", 13, 10
          db "MSCDEX: this DOS has no CD-ROM file system; no drive letter assigned.", 13, 10, "$"
missing1: db "MSCDEX: no CD-ROM device driver $"
missing2: db " is loaded; no CD-ROM drive available.", 13, 10, "$"
dev_name_end: dw 0
dev_name: times 10 db 0
image_end:

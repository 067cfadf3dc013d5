; A minimal master boot record for the boot tests: starts the active partition's boot
; sector the way a PC's partitioned disk does (DL = drive, DS:SI = the partition entry).
        BITS 16
        CPU 386
        ORG 0x0600

        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov si, 0x7C00
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:relocated
relocated:
        mov [drive], dl
        mov si, 0x0600 + 446
        mov cx, 4
.find:
        test byte [si], 0x80
        jnz .found
        add si, 16
        loop .find
        int 0x18
.found:
        mov eax, [si+8]
        push si
        push dword 0
        push eax
        push word 0
        push word 0x7C00
        push word 1
        push word 16
        mov si, sp
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        lea sp, [si+16]
        pop si
        jc .fail
        cmp word [0x7DFE], 0xAA55
        jne .fail
        mov dl, [drive]
        jmp 0:0x7C00
.fail:
        hlt
        jmp short .fail

drive:  db 0
        times 446-($-$$) db 0
        times 64 db 0           ; partition table, written by the test
        dw 0xAA55

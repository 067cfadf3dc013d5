; Boot sector of the FAT12/16 template: finds IO.SYS in the root directory, loads its
; first cluster to 1000:0000 and starts it; IO.SYS loads the rest of itself.
        BITS 16
        CPU 386
        ORG 0x7C00

%include "boot_common.inc"

        jmp short start
        nop
        db "MSWIN4.1"
        dw 512                  ; bytes per sector
        db 1                    ; sectors per cluster
        dw 1                    ; reserved sectors
        db 2                    ; FATs
        dw 1024                 ; root entries
        dw 0                    ; total sectors (16 bit)
        db 0xF8                 ; media
        dw 0                    ; sectors per FAT
        dw 63                   ; sectors per track
        dw 255                  ; heads
        dd 0                    ; hidden sectors
        dd 0                    ; total sectors (32 bit)
        db 0x80, 0, 0x29        ; drive, reserved, extended signature
        dd 0x001B9622           ; volume id
        db "NO NAME    "
        db "FAT16   "

start:
        BOOT_SETUP
        movzx eax, word [bp+14]
        mov [vFat], eax
        movzx ecx, byte [bp+16]
        movzx edx, word [bp+22]
        imul ecx, edx
        add eax, ecx            ; first root-directory sector
        movzx ecx, word [bp+17]
        add cx, 15
        shr cx, 4               ; root-directory sectors
        lea edx, [eax+ecx]
        mov [vData], edx
.dir_sector:
        mov bx, 0x8000
        call read_sector
        mov di, bx
.entry:
        cmp byte [di], 0
        je .missing
        push cx
        push di
        mov si, io_name
        mov cx, 11
        repe cmpsb
        pop di
        pop cx
        je .found
        add di, 32
        cmp di, 0x8200
        jb .entry
        inc eax
        loop .dir_sector
.missing:
        jmp no_system

.found:
        movzx esi, word [di+26]
        jmp start_io

        BOOT_ROUTINES

        times 510-($-$$) db 0
        dw 0xAA55

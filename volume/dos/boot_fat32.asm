; Boot sector of the FAT32 template and its second boot-code sector (volume sector 2).
; The first sector sets up and loads the second, which walks the root directory's cluster
; chain for IO.SYS, loads its first cluster to 1000:0000 and starts it; IO.SYS loads the
; rest of itself.
        BITS 16
        CPU 386
        ORG 0x7C00

%include "boot_common.inc"

        jmp short start
        nop
        db "MSWIN4.1"
        dw 512                  ; bytes per sector
        db 8                    ; sectors per cluster
        dw 32                   ; reserved sectors
        db 2                    ; FATs
        dw 0                    ; root entries
        dw 0                    ; total sectors (16 bit)
        db 0xF8                 ; media
        dw 0                    ; sectors per FAT (16 bit)
        dw 63                   ; sectors per track
        dw 255                  ; heads
        dd 0                    ; hidden sectors
        dd 0                    ; total sectors (32 bit)
        dd 0                    ; sectors per FAT
        dw 0                    ; flags
        dw 0                    ; version
        dd 2                    ; root cluster
        dw 1                    ; FSInfo sector
        dw 6                    ; backup boot sector
        times 12 db 0
        db 0x80, 0, 0x29        ; drive, reserved, extended signature
        dd 0x265C1ED4           ; volume id
        db "NO NAME    "
        db "FAT32   "

start:
        BOOT_SETUP
        movzx eax, word [bp+14]
        mov [vFat], eax
        mov ecx, [bp+36]
        movzx edx, byte [bp+16]
        imul ecx, edx
        add eax, ecx
        mov [vData], eax
        mov eax, 2
        mov bx, 0x7E00
        call read_sector
        ; A volume made without boot code has a zero sector there.
        cmp dword [stage2_mark], STAGE2_MARK
        jne no_system
        jmp stage2

        BOOT_ROUTINES

        times 510-($-$$) db 0
        dw 0xAA55

; ---- second boot-code sector, loaded to 0x7E00 ----
STAGE2_MARK equ 0x32424F54      ; "TOB2"

stage2:
        mov esi, [bp+44]
.dir_cluster:
        call cluster_lba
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
        call next_cluster
        jb .dir_cluster
.missing:
        jmp no_system

.found:
        mov si, [di+20]
        shl esi, 16
        mov si, [di+26]
        jmp start_io

; EAX = first sector of cluster ESI, CX = sectors per cluster.
cluster_lba:
        lea eax, [esi-2]
        movzx ecx, byte [bp+13]
        mul ecx
        add eax, [vData]
        ret

; ESI = the FAT entry of cluster ESI; carry set while it is not an end mark.
next_cluster:
        mov eax, esi
        shl eax, 2
        mov di, ax
        and di, 0x1FF
        shr eax, 9
        add eax, [vFat]
        mov bx, 0x8000
        call read_sector
        mov esi, [di+0x8000]
        and esi, 0x0FFFFFFF
        cmp esi, 0x0FFFFFF8
        ret

        times 1024-4-2-($-$$) db 0
stage2_mark: dd STAGE2_MARK
        dw 0xAA55

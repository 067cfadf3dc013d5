; IO.SYS: the kernel of Tamblin DOS.
;
; The boot sector loads the first cluster of this file to 1000:0000 and jumps to its start
; (see boot_common.inc for what it passes). The first 512 bytes load the rest of the file
; along the FAT chain; the kernel then shows its banner, reads CONFIG.SYS, loads the device
; drivers it names and starts COMMAND.COM.
;
; Memory: 0060:0000 device drivers, 1000:0000 this kernel (stack at the top of its
; segment), 2000:0000 COMMAND.COM, and each program it starts 64 KB above its parent.
; The kernel offers a small INT 21h subset on a read-only FAT12/16/32 root directory.
        BITS 16
        CPU 386
        ORG 0

%define vBase    bp-4
%define vLba     bp-5
%define vDrive   bp-6
%define vData    bp-10
%define vFat     bp-14

KERNEL_SEG   equ 0x1000
DRIVER_SEG   equ 0x0060
FIRST_PROG   equ 0x2000
PROG_LIMIT   equ 0x9000
MAX_HANDLES  equ 8
FIRST_HANDLE equ 5
H_SIZE       equ 32
; handle record
H_KIND   equ 0      ; 0 free, 1 file, 2 character device
H_FIRST  equ 2      ; first cluster
H_SIZEB  equ 6      ; file size
H_POS    equ 10     ; position
H_CUR    equ 14     ; cluster at H_CURIX
H_CURIX  equ 18     ; its index in the chain
H_OWNER  equ 22     ; program (PSP segment) that opened it

; ---------------------------------------------------------------- loader (first sector)
entry:
        jmp short stage
        db "TAMBLIN IO.SYS", 0
stage:
        ; CS = 1000h, DS = SS = 0, BP = 7C00h, ESI = our first cluster.
        mov cl, 32
        cmp word [bp+22], 0
        je .type_done
        movzx eax, word [bp+19]
        test ax, ax
        jnz .have_total
        mov eax, [bp+32]
.have_total:
        sub eax, [vData]
        xor edx, edx
        movzx ebx, byte [bp+13]
        div ebx
        mov cl, 16
        cmp eax, 4085
        jae .type_done
        mov cl, 12
.type_done:
        mov [cs:fat_type], cl
        movzx dx, byte [bp+13]
        shl dx, 5
        add dx, KERNEL_SEG
.next:
        call stage_next
        jc .loaded
        push dx
        lea eax, [esi-2]
        movzx ecx, byte [bp+13]
        mul ecx
        add eax, [vData]
        pop dx
.sector:
        mov es, dx
        xor bx, bx
        call stage_read
        add dx, 0x20
        inc eax
        loop .sector
        jmp short .next
.loaded:
        jmp KERNEL_SEG:kernel_main

; ESI = the FAT entry of cluster ESI; carry set at the end of the chain.
stage_next:
        push dx
        mov eax, esi
        mov cl, [cs:fat_type]
        cmp cl, 12
        jne .not12
        shr eax, 1
        add eax, esi
        jmp short .offset
.not12:
        shl eax, 1
        cmp cl, 16
        je .offset
        shl eax, 1
.offset:
        mov di, ax
        and di, 0x1FF
        shr eax, 9
        add eax, [vFat]
        push ds
        pop es
        mov bx, 0x8000
        call stage_read
        inc eax
        mov bx, 0x8200
        call stage_read
        mov eax, [di+0x8000]
        call fat_entry_value
        pop dx
        jc .end
        mov esi, eax
.end:
        ret

; EAX = raw FAT bytes of cluster ESI -> EAX = the entry, carry set when it ends the chain.
; CL = FAT type.
fat_entry_value:
        cmp cl, 12
        jne .e16
        test si, 1
        jz .even
        shr eax, 4
.even:
        and eax, 0x0FFF
        cmp eax, 0x0FF8
        jmp short .check
.e16:
        cmp cl, 16
        jne .e32
        and eax, 0xFFFF
        cmp eax, 0xFFF8
        jmp short .check
.e32:
        and eax, 0x0FFFFFFF
        cmp eax, 0x0FFFFFF8
.check:
        cmc
        jc .ret
        cmp eax, 2
.ret:
        ret

; Reads one sector with the boot sector's parameters (DS = 0, BP = 7C00h).
stage_read:
        pushad
        add eax, [vBase]
        mov dl, [vDrive]
        cmp byte [vLba], 0
        je .chs
        push dword 0
        push eax
        push es
        push bx
        push word 1
        push word 16
        mov si, sp
        mov ah, 0x42
        int 0x13
        lea sp, [si+16]
        jmp short .done
.chs:
        xor edx, edx
        movzx ecx, word [bp+24]
        div ecx
        inc dx
        mov cl, dl
        xor edx, edx
        movzx esi, word [bp+26]
        div esi
        mov dh, dl
        mov ch, al
        shl ah, 6
        or cl, ah
        mov dl, [vDrive]
        mov ax, 0x0201
        int 0x13
.done:
        popad
        jc .fail
        ret
.fail:
        mov si, stage_msg
.show:
        mov al, [cs:si]
        inc si
        test al, al
        jz .halt
        mov ah, 0x0E
        xor bx, bx
        int 0x10
        jmp short .show
.halt:
        hlt
        jmp short .halt

stage_msg: db "IO.SYS: disk error while loading", 0
fat_type:  db 0

        times 512-($-$$) db 0

; ---------------------------------------------------------------- kernel start
kernel_main:
        cli
        mov ax, cs
        mov es, ax
        mov ss, ax
        mov sp, 0xFFFE
        sti
        cld
        mov di, bss_start
        mov cx, bss_end - bss_start
        xor al, al
        rep stosb
        ; Keep the boot sector's BPB and variables.
        xor ax, ax
        mov ds, ax
        mov si, 0x7C00
        mov di, bpb
        mov cx, 90
        rep movsb
        mov eax, [0x7C00-4]
        mov [es:part_base], eax
        mov al, [0x7C00-5]
        mov [es:use_lba], al
        mov al, [0x7C00-6]
        mov [es:boot_drive], al
        mov eax, [0x7C00-10]
        mov [es:data_start], eax
        mov eax, [0x7C00-14]
        mov [es:fat_start], eax
        push cs
        pop ds
        ; Root directory of FAT12/16: after the FATs.
        movzx eax, byte [bpb+16]
        movzx ecx, word [bpb+22]
        imul eax, ecx
        add eax, [fat_start]
        mov [root_start], eax
        movzx eax, word [bpb+17]
        mov [root_entries], eax
        mov eax, [bpb+44]
        mov [root_cluster], eax
        movzx eax, byte [bpb+13]
        mov [spc], eax
        mov al, 'A'
        cmp byte [boot_drive], 0x80
        jb .letter
        mov al, 'C'
.letter:
        mov [drive_letter], al

        call serial_init
        ; Interrupt vectors 20h and 21h.
        xor ax, ax
        mov es, ax
        mov word [es:0x20*4], int20
        mov [es:0x20*4+2], cs
        mov word [es:0x21*4], int21
        mov [es:0x21*4+2], cs

        mov si, banner
        call print_z
        mov si, boot_msg
        call print_z
        mov al, [drive_letter]
        call putc
        mov si, boot_msg2
        call print_z
        mov al, [fat_type]
        aam
        add ax, 0x3030
        xchg al, ah
        call putc
        mov al, ah
        call putc
        mov si, fat_close
        call print_z

        call process_config

        ; Start the command interpreter.
        mov word [exec_block+2], empty_tail
        mov [exec_block+4], cs
        mov dx, command_name
        mov bx, exec_block
        push cs
        pop es
        mov ax, 0x4B00
        int 0x21
        jnc .ended
        mov si, no_command
        call print_z
        jmp short .halt
.ended:
        mov si, command_ended
        call print_z
.halt:
        sti
        hlt
        jmp short .halt

; ---------------------------------------------------------------- console
serial_init:
        ; Is there a UART? Its scratch register keeps what is written to it.
        mov dx, 0x3FF
        mov al, 0x5A
        out dx, al
        in al, dx
        cmp al, 0x5A
        jne .none
        mov al, 0xA5
        out dx, al
        in al, dx
        cmp al, 0xA5
        jne .none
        mov byte [serial_present], 1
        mov dx, 0x3F9
        xor al, al
        out dx, al              ; no interrupts
        add dx, 2
        mov al, 0x80
        out dx, al              ; divisor latch
        mov dx, 0x3F8
        mov al, 1
        out dx, al              ; 115200 baud
        inc dx
        xor al, al
        out dx, al
        add dx, 2
        mov al, 3
        out dx, al              ; 8N1
        dec dx
        mov al, 0xC7
        out dx, al              ; FIFO on
        add dx, 2
        mov al, 3
        out dx, al              ; DTR, RTS
.none:
        ret

; Writes AL to the screen and to COM1. Form feed clears the screen.
putc:
        pusha
        push ax
        cmp al, 0x0C
        jne .tty
        mov ax, 0x0003
        int 0x10
        jmp short .serial
.tty:
        mov ah, 0x0E
        mov bx, 7
        int 0x10
.serial:
        cmp byte [cs:serial_present], 0
        je .no_serial
        mov dx, 0x3FD
        mov cx, 0xFFFF
.wait:
        in al, dx
        test al, 0x20
        jnz .send
        loop .wait
.send:
        pop ax
        mov dx, 0x3F8
        out dx, al
        popa
        ret
.no_serial:
        pop ax
        popa
        ret

; Prints the zero-ended text at DS:SI.
print_z:
        push ax
        push si
.loop:
        lodsb
        test al, al
        jz .done
        call putc
        jmp short .loop
.done:
        pop si
        pop ax
        ret

; Zero flag clear when a key waits (keyboard or COM1).
key_ready:
        push ax
        push dx
        mov ah, 0x01
        int 0x16
        jnz .yes
        cmp byte [cs:serial_present], 0
        je .no
        mov dx, 0x3FD
        in al, dx
        test al, 1
        jz .no
.yes:
        pop dx
        pop ax
        cmp sp, 0               ; clears ZF (SP is never 0 here)
        ret
.no:
        pop dx
        pop ax
        cmp ax, ax
        ret

; Waits for a key; AL = its character. A line feed from the serial line counts as Enter.
getc:
        push dx
.poll:
        mov ah, 0x01
        int 0x16
        jnz .keyboard
        cmp byte [cs:serial_present], 0
        je .idle
        mov dx, 0x3FD
        in al, dx
        test al, 1
        jnz .serial
.idle:
        sti
        hlt
        jmp short .poll
.keyboard:
        xor ah, ah
        int 0x16
        jmp short .done
.serial:
        mov dx, 0x3F8
        in al, dx
        cmp al, 10
        jne .done
        mov al, 13
.done:
        pop dx
        ret

; ---------------------------------------------------------------- disk and FAT
; Reads one sector. EAX = sector relative to the volume, ES:BX = buffer. Carry on error.
disk_read:
        pushad
        mov di, 3
.retry:
        push eax
        add eax, [part_base]
        mov dl, [boot_drive]
        cmp byte [use_lba], 0
        je .chs
        push dword 0
        push eax
        push es
        push bx
        push word 1
        push word 16
        mov si, sp
        push ds                 ; the packet is on the caller's stack
        push ss
        pop ds
        mov ah, 0x42
        int 0x13
        pop ds
        lea sp, [si+16]
        jmp short .done
.chs:
        push bx
        xor edx, edx
        movzx ecx, word [bpb+24]
        div ecx
        inc dx
        mov cl, dl
        xor edx, edx
        movzx esi, word [bpb+26]
        div esi
        mov dh, dl
        mov ch, al
        shl ah, 6
        or cl, ah
        mov dl, [boot_drive]
        pop bx
        mov ax, 0x0201
        int 0x13
.done:
        pop eax
        jnc .ok
        pusha
        xor ax, ax
        mov dl, [boot_drive]
        int 0x13
        popa
        dec di
        jnz .retry
        popad
        stc
        ret
.ok:
        popad
        clc
        ret

; Reads sector EAX into sec_buf unless it is there already. Carry on error.
read_cached:
        cmp eax, [sec_lba]
        je .hit
        push es
        push bx
        push ds
        pop es
        mov bx, sec_buf
        mov dword [sec_lba], -1
        call disk_read
        pop bx
        pop es
        jc .ret
        mov [sec_lba], eax
.hit:
        clc
.ret:
        ret

; EAX = the FAT entry of cluster EAX; carry set at the end of the chain or on error.
fat_next:
        push esi
        push edi
        push ecx
        push es
        push bx
        mov esi, eax
        mov cl, [fat_type]
        cmp cl, 12
        jne .not12
        shr eax, 1
        add eax, esi
        jmp short .offset
.not12:
        shl eax, 1
        cmp cl, 16
        je .offset
        shl eax, 1
.offset:
        mov di, ax
        and di, 0x1FF
        shr eax, 9
        add eax, [fat_start]
        cmp eax, [fat_lba]
        je .have
        push ds
        pop es
        mov dword [fat_lba], -1
        mov bx, fat_buf
        call disk_read
        jc .out
        inc eax
        mov bx, fat_buf+512
        call disk_read
        jc .out
        dec eax
        mov [fat_lba], eax
.have:
        mov eax, [fat_buf+di]
        call fat_entry_value
.out:
        pop bx
        pop es
        pop ecx
        pop edi
        pop esi
        ret

; EAX = first sector of cluster EAX.
cluster_lba:
        push edx
        sub eax, 2
        mul dword [spc]
        add eax, [data_start]
        pop edx
        ret

; Root-directory entry number ECX: SI = its address in sec_buf. Carry when the directory
; has no such entry (or on a read error).
dir_entry:
        push eax
        push edx
        cmp byte [fat_type], 32
        je .fat32
        cmp ecx, [root_entries]
        jae .none
        mov eax, ecx
        shr eax, 4
        add eax, [root_start]
        jmp short .read
.fat32:
        push ecx
        mov eax, ecx
        xor edx, edx
        mov ecx, [spc]
        shl ecx, 4              ; entries per cluster
        div ecx                 ; EAX = cluster in the chain, EDX = entry in the cluster
        mov ecx, eax
        mov eax, [root_cluster]
.walk:
        jecxz .in_cluster
        call fat_next
        jc .none_pop
        dec ecx
        jmp short .walk
.in_cluster:
        call cluster_lba
        shr edx, 4
        add eax, edx
        pop ecx
.read:
        call read_cached
        jc .none
        mov si, cx
        and si, 15
        shl si, 5
        add si, sec_buf
        pop edx
        pop eax
        clc
        ret
.none_pop:
        pop ecx
.none:
        pop edx
        pop eax
        stc
        ret

; Compares the directory entry at SI with the 11-character pattern at DI ('?' matches
; anything). Zero flag set on a match.
match_name:
        push cx
        push si
        push di
        mov cx, 11
.loop:
        mov al, [di]
        cmp al, '?'
        je .next
        cmp al, [si]
        jne .out
.next:
        inc si
        inc di
        loop .loop
        cmp al, al
.out:
        pop di
        pop si
        pop cx
        ret

; Searches the root directory from entry ECX for a file matching the pattern at DI whose
; attributes are allowed by AL (hidden 2, system 4, directory 10h). On success SI = the
; entry (in sec_buf), ECX = the index after it; carry when there is none.
find_entry:
        mov [find_attr], al
.loop:
        call dir_entry
        jc .none
        inc ecx
        mov al, [si]
        test al, al
        jz .none
        cmp al, 0xE5
        je .loop
        mov al, [si+11]
        test al, 0x08           ; volume label or long-name entry
        jnz .loop
        mov ah, [find_attr]
        not ah
        and al, ah
        test al, 0x16
        jnz .loop
        call match_name
        jne .loop
        clc
        ret
.none:
        stc
        ret

; Converts the path at FS:SI into the 11-character name at fcb_name (upper case, blanks,
; '*' as '?'s). Drive and directory parts are skipped: this DOS has one drive and knows
; only its root directory. Carry when there is no name.
make_fcb_name:
        push ax
        push cx
        push di
.skip_blank:
        mov al, [fs:si]
        cmp al, ' '
        jne .start
        inc si
        jmp short .skip_blank
.start:
        cmp byte [fs:si+1], ':'
        jne .find_base
        add si, 2
.find_base:
        mov di, si              ; last component starts after the last '\' or '/'
.scan:
        mov al, [fs:si]
        call is_name_end
        je .scanned
        inc si
        cmp al, '\'
        je .sep
        cmp al, '/'
        jne .scan
.sep:
        mov di, si
        jmp short .scan
.scanned:
        mov si, di
        push es
        push ds
        pop es
        mov di, fcb_name
        mov cx, 11
        mov al, ' '
        rep stosb
        pop es
        mov di, fcb_name
        mov cx, 8
        call .part
        mov al, [fs:si]
        cmp al, '.'
        jne .done
        inc si
        mov di, fcb_name+8
        mov cx, 3
        call .part
.done:
        cmp byte [fcb_name], ' '
        pop di
        pop cx
        pop ax
        je .empty
        clc
        ret
.empty:
        stc
        ret
.part:
        mov al, [fs:si]
        call is_name_end
        je .part_end
        cmp al, '.'
        je .part_end
        inc si
        cmp al, '*'
        je .star
        jcxz .part
        cmp al, 'a'
        jb .store
        cmp al, 'z'
        ja .store
        sub al, 0x20
.store:
        mov [di], al
        inc di
        dec cx
        jmp short .part
.star:
        jcxz .part
        mov byte [di], '?'
        inc di
        loop .star
        jmp short .part
.part_end:
        ret

; Zero flag set when AL ends a name (end of text, blank, switch or line end).
is_name_end:
        cmp al, 0
        je .yes
        cmp al, ' '
        je .yes
        cmp al, 13
        je .yes
        cmp al, 10
        je .yes
        cmp al, 9
        je .yes
        cmp al, '/'
        jne .ret
        ; '/' separates directories only after a drive or another separator; as a
        ; switch it ends the name. This DOS treats it as a switch.
.yes:
        cmp al, al
.ret:
        ret

; ---------------------------------------------------------------- handles
; BX = handle -> DI = its record; carry when it is not an open handle.
handle_record:
        cmp bx, FIRST_HANDLE
        jb .bad
        cmp bx, FIRST_HANDLE + MAX_HANDLES
        jae .bad
        mov di, bx
        sub di, FIRST_HANDLE
        shl di, 5
        add di, handles
        cmp byte [di+H_KIND], 0
        je .bad
        clc
        ret
.bad:
        stc
        ret

; Opens the file or character device named at FS:SI. AX = handle, or carry and AX = error.
open_name:
        call make_fcb_name
        jc .not_found
        ; a free record
        mov di, handles
        mov bx, FIRST_HANDLE
.free:
        cmp byte [di+H_KIND], 0
        je .got
        add di, H_SIZE
        inc bx
        cmp bx, FIRST_HANDLE + MAX_HANDLES
        jb .free
        mov ax, 4               ; too many open files
        stc
        ret
.got:
        mov ax, [current_psp]
        mov [di+H_OWNER], ax
        ; character devices first
        les si, [device_chain]
.device:
        cmp si, 0xFFFF
        je .file
        test word [es:si+4], 0x8000
        jz .next_device
        push si
        push di
        push cx
        add si, 10
        push di
        mov di, fcb_name
        mov cx, 8
.cmp:
        mov al, [es:si]
        cmp al, [di]
        jne .cmp_done
        inc si
        inc di
        loop .cmp
        cmp al, al              ; all eight matched
.cmp_done:
        pop di
        pop cx
        pop di
        pop si
        je .is_device
.next_device:
        les si, [es:si]
        jmp short .device
.is_device:
        mov byte [di+H_KIND], 2
        mov [di+H_SIZEB], si
        mov [di+H_SIZEB+2], es
        mov ax, bx
        clc
        ret
.file:
        push bx
        push di
        xor ecx, ecx
        mov di, fcb_name
        xor al, al
        call find_entry
        pop di
        pop bx
        jc .not_found
        mov byte [di+H_KIND], 1
        mov ax, [si+20]
        shl eax, 16
        mov ax, [si+26]
        mov [di+H_FIRST], eax
        mov [di+H_CUR], eax
        mov eax, [si+28]
        mov [di+H_SIZEB], eax
        xor eax, eax
        mov [di+H_POS], eax
        mov [di+H_CURIX], eax
        mov ax, bx
        clc
        ret
.not_found:
        mov ax, 2
        stc
        ret

; Reads up to CX bytes of the file record DI to ES:DX. AX = bytes read; carry and AX = 30
; on a disk error.
file_read:
        push bx
        push cx
        push dx
        push si
        push bp
        xor bp, bp              ; bytes read
        cmp byte [di+H_KIND], 1
        jne .done
.loop:
        test cx, cx
        jz .done
        mov eax, [di+H_POS]
        cmp eax, [di+H_SIZEB]
        jae .done
        ; cluster of the position
        push edx
        push ecx
        mov ecx, [spc]
        shl ecx, 9
        xor edx, edx
        div ecx                 ; EAX = cluster index, EDX = offset in the cluster
        mov ecx, eax
        cmp ecx, [di+H_CURIX]
        jae .walk
        mov eax, [di+H_FIRST]
        mov [di+H_CUR], eax
        mov dword [di+H_CURIX], 0
.walk:
        cmp ecx, [di+H_CURIX]
        je .at
        mov eax, [di+H_CUR]
        call fat_next
        jc .chain_error
        mov [di+H_CUR], eax
        inc dword [di+H_CURIX]
        jmp short .walk
.at:
        mov eax, [di+H_CUR]
        call cluster_lba
        shr edx, 9
        add eax, edx
        pop ecx
        pop edx
        call read_cached
        jc .error
        ; bytes from this sector
        mov si, [di+H_POS]
        and si, 0x1FF
        mov ax, 512
        sub ax, si
        cmp ax, cx
        jbe .n1
        mov ax, cx
.n1:
        push ebx
        mov ebx, [di+H_SIZEB]
        sub ebx, [di+H_POS]
        cmp ebx, 0xFFFF
        jae .n2
        cmp ax, bx
        jbe .n2
        mov ax, bx
.n2:
        pop ebx
        push cx
        push di
        mov cx, ax
        add si, sec_buf
        mov di, dx
        rep movsb
        pop di
        pop cx
        movzx eax, ax
        add [di+H_POS], eax
        add bp, ax
        add dx, ax
        sub cx, ax
        jmp .loop
.chain_error:
        pop ecx
        pop edx
.error:
        mov ax, 30
        stc
        jmp short .out
.done:
        mov ax, bp
        clc
.out:
        pop bp
        pop si
        pop dx
        pop cx
        pop bx
        ret

; ---------------------------------------------------------------- INT 21h
F_DI    equ 0
F_SI    equ 4
F_BX    equ 16
F_DX    equ 20
F_CX    equ 24
F_AX    equ 28
F_ES    equ 32
F_DS    equ 34
F_FLAGS equ 40

int20:
        xor ax, ax
        jmp short int21_entry

int21:
        cmp ah, 0x4C
        jne int21_entry
        mov ah, 0
int21_entry:
        push ds
        push es
        pushad
        mov bp, sp
        push cs
        pop ds
        mov fs, [bp+F_DS]
        cld
        sti
        and byte [bp+F_FLAGS], 0xFE
        movzx bx, ah
        cmp bx, function_count
        jae fn_invalid
        shl bx, 1
        jmp [functions+bx]

int21_error:                    ; AX = error code
        mov [bp+F_AX], ax
        or byte [bp+F_FLAGS], 1
int21_return:
        popad
        pop es
        pop ds
        iret

set_ax_return:
        mov [bp+F_AX], ax
        jmp int21_return

fn_invalid:
        mov ax, 1
        jmp int21_error

fn_char_in_echo:                ; 01
        call getc
        call putc
        mov [bp+F_AX], al
        jmp int21_return

fn_char_out:                    ; 02
        mov al, [bp+F_DX]
        call putc
        jmp int21_return

fn_direct_io:                   ; 06
        mov al, [bp+F_DX]
        cmp al, 0xFF
        je .input
        call putc
        jmp int21_return
.input:
        call key_ready
        jz .none
        call getc
        mov [bp+F_AX], al
        and byte [bp+F_FLAGS], 0xBF
        jmp int21_return
.none:
        mov byte [bp+F_AX], 0
        or byte [bp+F_FLAGS], 0x40
        jmp int21_return

fn_char_in:                     ; 07, 08
        call getc
        mov [bp+F_AX], al
        jmp int21_return

fn_print:                       ; 09
        mov si, [bp+F_DX]
.loop:
        mov al, [fs:si]
        cmp al, '$'
        je int21_return
        call putc
        inc si
        jmp short .loop

fn_line_in:                     ; 0A
        mov di, [bp+F_DX]
        call read_line
        jmp int21_return

fn_key_ready:                   ; 0B
        call key_ready
        mov al, 0
        jz .store
        mov al, 0xFF
.store:
        mov [bp+F_AX], al
        jmp int21_return

fn_select_disk:                 ; 0E
        mov byte [bp+F_AX], 1
        jmp int21_return

fn_current_disk:                ; 19
        mov al, [drive_letter]
        sub al, 'A'
        mov [bp+F_AX], al
        jmp int21_return

fn_set_dta:                     ; 1A
        mov ax, [bp+F_DX]
        mov [dta], ax
        mov [dta+2], fs
        jmp int21_return

fn_set_vector:                  ; 25
        movzx di, byte [bp+F_AX]
        shl di, 2
        xor ax, ax
        mov es, ax
        mov ax, [bp+F_DX]
        cli
        mov [es:di], ax
        mov [es:di+2], fs
        sti
        jmp int21_return

fn_get_dta:                     ; 2F
        les bx, [dta]
        mov [bp+F_BX], bx
        mov [bp+F_ES], es
        jmp int21_return

fn_version:                     ; 30
        mov word [bp+F_AX], 0x0005      ; the DOS 5.0 call level
        mov word [bp+F_BX], 0
        mov word [bp+F_CX], 0
        jmp int21_return

fn_get_vector:                  ; 35
        movzx di, byte [bp+F_AX]
        shl di, 2
        xor ax, ax
        mov es, ax
        les bx, [es:di]
        mov [bp+F_BX], bx
        mov [bp+F_ES], es
        jmp int21_return

fn_open:                        ; 3D
        test byte [bp+F_AX], 3
        jz .read_only
        mov ax, 5               ; this DOS does not write
        jmp int21_error
.read_only:
        mov si, [bp+F_DX]
        call open_name
        jc .fail
        jmp set_ax_return
.fail:
        jmp int21_error

fn_close:                       ; 3E
        mov bx, [bp+F_BX]
        cmp bx, FIRST_HANDLE
        jb .ok
        call handle_record
        jc bad_handle
        mov byte [di+H_KIND], 0
.ok:
        jmp int21_return

bad_handle:
        mov ax, 6
        jmp int21_error

fn_read:                        ; 3F
        mov bx, [bp+F_BX]
        test bx, bx
        jnz .not_stdin
        ; standard input: one line, ended with CR LF
        mov di, line_buf
        mov byte [di], 126
        push fs
        push ds
        pop fs
        call read_line
        pop fs
        mov al, 10
        call putc
        movzx ax, byte [line_buf+1]
        mov si, line_buf+2
        add si, ax
        mov word [si], 0x0A0D
        add ax, 2
        mov cx, [bp+F_CX]
        cmp ax, cx
        jbe .copy
        mov ax, cx
.copy:
        mov cx, ax
        mov si, line_buf+2
        mov di, [bp+F_DX]
        push fs
        pop es
        rep movsb
        jmp set_ax_return
.not_stdin:
        call handle_record
        jc bad_handle
        push fs
        pop es
        mov cx, [bp+F_CX]
        mov dx, [bp+F_DX]
        call file_read
        jc .fail
        jmp set_ax_return
.fail:
        jmp int21_error

fn_write:                       ; 40
        mov bx, [bp+F_BX]
        cmp bx, 1
        je .console
        cmp bx, 2
        je .console
        mov ax, 5
        jmp int21_error
.console:
        mov cx, [bp+F_CX]
        mov si, [bp+F_DX]
        jcxz .done
.loop:
        mov al, [fs:si]
        call putc
        inc si
        loop .loop
.done:
        mov ax, [bp+F_CX]
        jmp set_ax_return

fn_seek:                        ; 42
        mov bx, [bp+F_BX]
        call handle_record
        jc bad_handle
        mov ax, [bp+F_CX]
        shl eax, 16
        mov ax, [bp+F_DX]
        mov cl, [bp+F_AX]
        cmp cl, 1
        jne .not_current
        add eax, [di+H_POS]
        jmp short .set
.not_current:
        cmp cl, 2
        jne .set
        add eax, [di+H_SIZEB]
.set:
        cmp byte [di+H_KIND], 1
        jne .device
        mov [di+H_POS], eax
.device:
        mov [bp+F_AX], ax
        shr eax, 16
        mov [bp+F_DX], ax
        jmp int21_return

fn_exec:                        ; 4B
        cmp byte [bp+F_AX], 0
        je .load
        jmp fn_invalid
.load:
        jmp exec_program

fn_terminate:                   ; 00, 4C (AL = code)
        jmp terminate

fn_return_code:                 ; 4D
        mov ax, [last_return]
        jmp set_ax_return

fn_find_first:                  ; 4E
        mov si, [bp+F_DX]
        call make_fcb_name
        jnc .ok
        mov ax, 2
        jmp int21_error
.ok:
        les di, [dta]
        mov byte [es:di], 'T'
        mov al, [bp+F_CX]
        mov [es:di+1], al
        mov dword [es:di+2], 0
        push di
        add di, 6
        mov si, fcb_name
        mov cx, 11
        rep movsb
        pop di
        jmp short find_next_common

fn_find_next:                   ; 4F
        les di, [dta]
        cmp byte [es:di], 'T'
        je find_next_common
        mov ax, 18
        jmp int21_error

find_next_common:               ; ES:DI = the DTA
        mov cx, 11
        lea si, [di+6]
        mov bx, fcb_name
.pattern:
        mov al, [es:si]
        mov [bx], al
        inc si
        inc bx
        loop .pattern
        mov ecx, [es:di+2]
        mov al, [es:di+1]
        push di
        mov di, fcb_name
        call find_entry
        pop di
        jnc .found
        mov ax, 18              ; no more files
        jmp int21_error
.found:
        mov [es:di+2], ecx
        mov al, [si+11]
        mov [es:di+21], al
        mov eax, [si+22]        ; time and date
        mov [es:di+22], eax
        mov eax, [si+28]
        mov [es:di+26], eax
        ; "NAME.EXT", zero-ended
        add di, 30
        mov cx, 8
        push si
.name:
        lodsb
        cmp al, ' '
        je .name_end
        stosb
        loop .name
.name_end:
        pop si
        add si, 8
        cmp byte [si], ' '
        je .ext_done
        mov al, '.'
        stosb
        mov cx, 3
.ext:
        lodsb
        cmp al, ' '
        je .ext_done
        stosb
        loop .ext
.ext_done:
        xor al, al
        stosb
        jmp int21_return

; Buffered line input into the DOS buffer at FS:DI (byte 0 size, byte 1 count).
read_line:
        mov cl, [fs:di]
        test cl, cl
        jz .out
        dec cl                  ; room for the CR
        xor ch, ch
        lea si, [di+2]
.key:
        call getc
        cmp al, 13
        je .enter
        cmp al, 8
        je .back
        cmp al, 0x7F
        je .back
        cmp al, ' '
        jb .key
        cmp ch, cl
        jae .key
        mov [fs:si], al
        inc si
        inc ch
        call putc
        jmp short .key
.back:
        test ch, ch
        jz .key
        dec si
        dec ch
        mov al, 8
        call putc
        mov al, ' '
        call putc
        mov al, 8
        call putc
        jmp short .key
.enter:
        mov byte [fs:si], 13
        mov [fs:di+1], ch
        mov al, 13
        call putc
.out:
        ret

; ---------------------------------------------------------------- programs
; INT 21h 4B00h: FS:DX = program name, ES:BX (caller's) = parameter block.
exec_program:
        mov si, [bp+F_DX]
        call open_name
        jnc .opened
        jmp int21_error
.opened:
        mov bx, ax
        call handle_record
        cmp byte [di+H_KIND], 1
        jne .no_file
        mov [exec_handle], di
        ; memory: 64 KB for each program
        mov ax, FIRST_PROG
        mov cx, [current_psp]
        jcxz .have_seg
        mov ax, cx
        add ax, 0x1000
.have_seg:
        cmp ax, PROG_LIMIT
        jae .no_memory
        mov [child_seg], ax
        ; header
        push ds
        pop es
        mov dx, exe_header
        mov cx, 28
        call file_read
        jc .read_error
        mov dword [di+H_POS], 0
        cmp ax, 28
        jb .com
        cmp word [exe_header], 'MZ'
        je .exe
        cmp word [exe_header], 'ZM'
        je .exe
.com:
        mov eax, [di+H_SIZEB]
        cmp eax, 0xFF00
        ja .no_memory
        mov es, [child_seg]
        mov dx, 0x100
        mov cx, ax
        call file_read
        jc .read_error
        mov ax, [child_seg]
        mov [entry_cs], ax
        mov word [entry_ip], 0x100
        mov [entry_ss], ax
        mov word [entry_sp], 0xFFFE
        mov word [es:0xFFFE], 0         ; a RET ends the program through PSP:0
        jmp .psp
.exe:
        movzx eax, word [exe_header+8]
        shl eax, 4              ; header bytes
        mov [di+H_POS], eax
        mov ecx, [di+H_SIZEB]
        sub ecx, eax
        jb .bad_format
        cmp ecx, 0xFF00
        ja .no_memory
        mov ax, [child_seg]
        add ax, 0x10
        mov [load_seg], ax
        mov es, ax
        xor dx, dx
        call file_read
        jc .read_error
        ; relocations
        movzx eax, word [exe_header+0x18]
        mov [di+H_POS], eax
        mov cx, [exe_header+6]
.reloc:
        jcxz .relocated
        push cx
        push ds
        pop es
        mov dx, reloc_item
        mov cx, 4
        call file_read
        pop cx
        jc .read_error
        cmp ax, 4
        jne .bad_format
        mov ax, [reloc_item+2]
        add ax, [load_seg]
        mov es, ax
        mov bx, [reloc_item]
        mov ax, [load_seg]
        add [es:bx], ax
        loop .reloc
.relocated:
        ; the stack must lie inside the program's 64 KB
        movzx eax, word [exe_header+0x0E]
        add eax, 0x10
        shl eax, 4
        movzx ebx, word [exe_header+0x10]
        add eax, ebx
        cmp eax, 0x10000
        ja .no_memory
        mov ax, [load_seg]
        mov bx, [exe_header+0x16]
        add bx, ax
        mov [entry_cs], bx
        mov bx, [exe_header+0x14]
        mov [entry_ip], bx
        mov bx, [exe_header+0x0E]
        add bx, ax
        mov [entry_ss], bx
        mov bx, [exe_header+0x10]
        mov [entry_sp], bx
.psp:
        mov di, [exec_handle]
        mov byte [di+H_KIND], 0
        ; program segment prefix
        mov es, [child_seg]
        xor di, di
        xor ax, ax
        mov cx, 128
        rep stosw
        mov word [es:0], 0x20CD
        mov ax, [child_seg]
        add ax, 0x1000
        mov [es:2], ax
        mov ax, [current_psp]
        mov [es:0x16], ax
        mov word [es:0x50], 0x21CD
        mov byte [es:0x52], 0xCB
        mov [es:0x2E], bp       ; where the caller's INT 21h frame is
        mov [es:0x30], ss
        ; command tail from the parameter block
        push ds
        mov ds, [bp+F_ES]
        mov si, [bp+F_BX]
        lds si, [si+2]
        mov di, 0x80
        mov cx, 128
        rep movsb
        pop ds
        mov byte [es:0xFF], 13
        mov ax, [child_seg]
        mov [current_psp], ax
        mov word [dta], 0x80
        mov [dta+2], ax
        ; start it
        mov bx, [entry_cs]
        mov dx, [entry_ip]
        cli
        mov ss, [entry_ss]
        mov sp, [entry_sp]
        sti
        push bx
        push dx
        mov ds, ax
        mov es, ax
        xor ax, ax
        xor bx, bx
        xor cx, cx
        xor dx, dx
        xor si, si
        xor di, di
        xor bp, bp
        retf

.no_file:
        mov byte [di+H_KIND], 0
        mov ax, 2
        jmp int21_error
.no_memory:
        mov di, [exec_handle]
        mov byte [di+H_KIND], 0
        mov ax, 8
        jmp int21_error
.bad_format:
        mov di, [exec_handle]
        mov byte [di+H_KIND], 0
        mov ax, 11
        jmp int21_error
.read_error:
        mov di, [exec_handle]
        mov byte [di+H_KIND], 0
        mov ax, 30
        jmp int21_error

; Ends the current program with return code AL; back to its parent's INT 21h 4Bh call.
terminate:
        mov ax, [current_psp]
        test ax, ax
        jnz .has_parent
        jmp int21_return
.has_parent:
        mov al, [bp+F_AX]
        xor ah, ah
        mov [last_return], ax
        mov es, [current_psp]
        ; close what the program left open
        mov ax, es
        mov di, handles
        mov cx, MAX_HANDLES
.close:
        cmp [di+H_OWNER], ax
        jne .keep
        mov byte [di+H_KIND], 0
.keep:
        add di, H_SIZE
        loop .close
        mov ax, [es:0x16]
        mov [current_psp], ax
        mov word [dta], 0x80
        mov [dta+2], ax
        cli
        mov ss, [es:0x30]
        mov sp, [es:0x2E]
        sti
        mov bp, sp
        and byte [bp+F_FLAGS], 0xFE
        jmp int21_return

; ---------------------------------------------------------------- CONFIG.SYS
process_config:
        mov dx, config_name
        mov ax, 0x3D00
        int 0x21
        jc .none
        mov bx, ax
        mov dx, config_buf
        mov cx, CONFIG_MAX - 1
        mov ah, 0x3F
        int 0x21
        pushf
        push ax
        mov ah, 0x3E
        int 0x21
        pop ax
        popf
        jc .none
        mov si, config_buf
        add ax, si
        mov [config_end], ax
.line:
        cmp si, [config_end]
        jae .none
        ; copy one line to line_buf
        mov di, line_buf
.copy:
        cmp si, [config_end]
        jae .copied
        lodsb
        cmp al, 10
        je .copied
        cmp al, 13
        je .copy
        cmp al, 0x1A
        je .copied
        cmp di, line_buf + 250
        jae .copy
        mov [di], al
        inc di
        jmp short .copy
.copied:
        mov byte [di], 13
        mov word [di+1], 0x000A
        push si
        call config_line
        pop si
        jmp short .line
.none:
        ret

; One CONFIG.SYS line in line_buf: device lines are listed and their drivers loaded.
config_line:
        mov si, line_buf
.blank:
        lodsb
        cmp al, ' '
        je .blank
        cmp al, 9
        je .blank
        dec si
        mov bx, si
        mov di, device_word
        call match_word
        jne .not_device
        mov di, devicehigh_word
        call match_word         ; "devicehigh" loads low like "device"

        ; SI after the key word; expect '='
.eq:
        lodsb
        cmp al, ' '
        je .eq
        cmp al, '='
        jne .not_device
.arg:
        lodsb
        cmp al, ' '
        je .arg
        dec si
        push si
        mov si, config_tag
        call print_z
        mov si, bx
.show:
        lodsb
        cmp al, 13
        je .shown
        call putc
        jmp short .show
.shown:
        mov si, crlf
        call print_z
        pop si
        call load_driver
.not_device:
        ret

; Zero flag set when the text at SI starts with the lower-case word at DI (any case);
; SI then points after it, otherwise SI is unchanged.
match_word:
        push si
.loop:
        mov ah, [di]
        test ah, ah
        jz .match
        lodsb
        or al, 0x20
        cmp al, ah
        jne .no
        inc di
        jmp short .loop
.match:
        pop ax
        cmp al, al
        ret
.no:
        pop si
        cmp sp, 0
        ret

; Loads the driver named at SI (arguments follow) into the driver area and runs its
; initialisation.
load_driver:
        mov [driver_args], si
        push ds
        pop fs
        mov ax, 0x3D00
        mov dx, si
        int 0x21
        jnc .opened
        mov si, drv_missing
        call print_z
        ret
.opened:
        mov bx, ax
        call handle_record
        mov eax, [di+H_SIZEB]
        mov cx, [driver_seg]
        shl ecx, 16
        shr ecx, 12             ; linear address of the driver area
        add eax, ecx
        cmp eax, KERNEL_SEG * 16
        jb .fits
        mov si, drv_no_room
        jmp .close_msg
.fits:
        mov es, [driver_seg]
        xor dx, dx
        mov cx, 0xFFFF
        call file_read
        mov byte [di+H_KIND], 0
        jc .read_fail
        cmp ax, 18
        jb .bad
        cmp word [es:0], 'MZ'
        je .exe
        ; initialisation request
        push ds
        pop es
        mov di, request
        mov cx, 26
        xor al, al
        rep stosb
        mov byte [request], 23
        mov byte [request+2], 0
        mov ax, [driver_args]
        mov [request+0x12], ax
        mov [request+0x14], ds
        mov ax, [driver_seg]
        mov [request+0x0E+2], ax
        mov es, ax
        mov ax, [es:6]
        mov [far_call], ax
        mov ax, es
        mov [far_call+2], ax
        push ds
        pop es
        mov bx, request
        call far [far_call]
        mov es, [driver_seg]
        mov ax, [es:8]
        mov [far_call], ax
        push ds
        pop es
        mov bx, request
        call far [far_call]
        ; what stays resident
        test word [request+3], 0x8000
        jnz .declined
        movzx eax, word [request+0x0E+2]
        shl eax, 4
        movzx ecx, word [request+0x0E]
        add eax, ecx
        movzx ecx, word [driver_seg]
        shl ecx, 4
        cmp eax, ecx
        jbe .declined
        cmp eax, KERNEL_SEG * 16
        ja .declined
        ; link it in
        mov es, [driver_seg]
        mov cx, [device_chain]
        mov [es:0], cx
        mov cx, [device_chain+2]
        mov [es:2], cx
        mov word [device_chain], 0
        mov [device_chain+2], es
        add eax, 15
        shr eax, 4
        mov [driver_seg], ax
        mov si, drv_loaded
        call print_z
        ret
.declined:
        mov si, drv_declined
        call print_z
        ret
.exe:
        mov si, drv_exe
        call print_z
        ret
.bad:
        mov si, drv_bad
        call print_z
        ret
.read_fail:
        mov si, drv_read
        call print_z
        ret
.close_msg:
        mov byte [di+H_KIND], 0
        call print_z
        ret

; ---------------------------------------------------------------- data
functions:
        dw fn_terminate, fn_char_in_echo, fn_char_out, fn_invalid          ; 00-03
        dw fn_invalid, fn_invalid, fn_direct_io, fn_char_in                ; 04-07
        dw fn_char_in, fn_print, fn_line_in, fn_key_ready                  ; 08-0B
        dw fn_invalid, fn_invalid, fn_select_disk, fn_invalid              ; 0C-0F
        times 0x19-0x10 dw fn_invalid                                      ; 10-18
        dw fn_current_disk, fn_set_dta                                     ; 19-1A
        times 0x25-0x1B dw fn_invalid                                      ; 1B-24
        dw fn_set_vector                                                   ; 25
        times 0x2F-0x26 dw fn_invalid                                      ; 26-2E
        dw fn_get_dta, fn_version                                          ; 2F-30
        times 0x35-0x31 dw fn_invalid                                      ; 31-34
        dw fn_get_vector                                                   ; 35
        times 0x3D-0x36 dw fn_invalid                                      ; 36-3C
        dw fn_open, fn_close, fn_read, fn_write                            ; 3D-40
        dw fn_invalid, fn_seek                                             ; 41-42
        times 0x4B-0x43 dw fn_invalid                                      ; 43-4A
        dw fn_exec, fn_terminate, fn_return_code, fn_find_first            ; 4B-4E
        dw fn_find_next                                                    ; 4F
function_count equ ($ - functions) / 2

banner:         db 13, 10, "Tamblin DOS 1.0", 13, 10
                db "A small DOS of its own: read-only FAT, root directory only.", 13, 10, 0
boot_msg:       db "Booted from drive ", 0
boot_msg2:      db ": (FAT", 0
fat_close:      db ")", 13, 10, 0
crlf:           db 13, 10, 0
config_name:    db "CONFIG.SYS", 0
command_name:   db "COMMAND.COM", 0
empty_tail:     db 0, 13
no_command:     db "IO.SYS: cannot start COMMAND.COM. System halted.", 13, 10, 0
command_ended:  db "IO.SYS: COMMAND.COM has ended. System halted.", 13, 10, 0
config_tag:     db "CONFIG.SYS: ", 0
device_word:    db "device", 0
devicehigh_word: db "high", 0
drv_missing:    db "  driver file not found", 13, 10, 0
drv_no_room:    db "  no room for this driver", 13, 10, 0
drv_exe:        db "  EXE-format drivers are not supported", 13, 10, 0
drv_bad:        db "  not a device driver", 13, 10, 0
drv_read:       db "  read error", 13, 10, 0
drv_loaded:     db "  driver installed", 13, 10, 0
drv_declined:   db "  driver did not stay resident", 13, 10, 0

device_chain:   dd 0xFFFFFFFF
driver_seg:     dw DRIVER_SEG
current_psp:    dw 0
last_return:    dw 0
dta:            dw 0x80, 0
sec_lba:        dd 0xFFFFFFFF
fat_lba:        dd 0xFFFFFFFF
serial_present: db 0

section .bss
bss_start:
bpb:            resb 90
part_base:      resd 1
use_lba:        resb 1
boot_drive:     resb 1
drive_letter:   resb 1
find_attr:      resb 1
data_start:     resd 1
fat_start:      resd 1
root_start:     resd 1
root_entries:   resd 1
root_cluster:   resd 1
spc:            resd 1
fcb_name:       resb 12
handles:        resb MAX_HANDLES * H_SIZE
exec_block:     resb 14
exec_handle:    resw 1
child_seg:      resw 1
load_seg:       resw 1
entry_cs:       resw 1
entry_ip:       resw 1
entry_ss:       resw 1
entry_sp:       resw 1
exe_header:     resb 28
reloc_item:     resb 4
request:        resb 32
far_call:       resd 1
driver_args:    resw 1
config_end:     resw 1
line_buf:       resb 260
sec_buf:        resb 512
fat_buf:        resb 1024
CONFIG_MAX      equ 4096
config_buf:     resb CONFIG_MAX
bss_end:

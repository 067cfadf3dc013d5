; OAKCDROM.SYS of Tamblin DOS: looks for an ATAPI CD-ROM drive on the two standard IDE
; channels and reports it. When it finds one it stays resident under the name given with
; /D: (default MSCD000) so that MSCDEX can find it; it answers only the initialisation
; request and does not read discs.
        BITS 16
        CPU 386
        ORG 0

%include "dosio.inc"

header:
        dd 0xFFFFFFFF
        dw 0xC800               ; character device, IOCTL, open/close
        dw strategy
        dw interrupt
dev_name: db "MSCD000 "
        dw 0                    ; reserved
        db 0                    ; drive letter
        db 1                    ; units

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
.done:
        pop es
        pop ds
        popad
        retf
resident_end:

; ---- everything below is dropped after initialisation
init:
        PRINT banner
        ; arguments: look for /D:name
        push ds
        lds si, [es:bx+0x12]
.scan:
        lodsb
        cmp al, 13
        je .args_done
        cmp al, 10
        je .args_done
        test al, al
        jz .args_done
        cmp al, '/'
        jne .scan
        mov al, [si]
        or al, 0x20
        cmp al, 'd'
        jne .scan
        cmp byte [si+1], ':'
        jne .scan
        add si, 2
        mov di, dev_name
        mov cx, 8
.name:
        lodsb
        cmp al, ' '
        jbe .pad
        cmp al, 'a'
        jb .store
        cmp al, 'z'
        ja .store
        sub al, 0x20
.store:
        mov [cs:di], al
        inc di
        loop .name
        jmp short .args_done
.pad:
        mov byte [cs:di], ' '
        inc di
        loop .pad
.args_done:
        pop ds

        mov si, channels
.channel:
        mov dx, [si]
        test dx, dx
        jz .not_found
        mov al, 0xA0
        call probe
        jnc .found
        mov al, 0xB0
        call probe
        jnc .found
        add si, 4
        jmp short .channel

.not_found:
        PRINT none
        les bx, [request]
        mov word [es:bx+3], 0x810C      ; general failure: not installed
        mov word [es:bx+0x0E], 0
        mov [es:bx+0x10], cs
        ret

.found:
        ; SI = channel entry, AL = drive select
        mov [unit], al
        PRINT found1
        mov dx, [si+2]
        mov ah, 0x09
        int 0x21
        mov dx, master
        cmp byte [unit], 0xA0
        je .which
        mov dx, slave
.which:
        mov ah, 0x09
        int 0x21
        PRINT found2
        ; model: identify words 27-46, bytes swapped, blanks trimmed at the end
        push ds
        pop es
        mov si, ident + 54
        mov cx, 20
        mov di, model
.model:
        lodsw
        xchg al, ah
        stosw
        loop .model
.trim:
        cmp di, model
        je .trimmed
        cmp byte [di-1], ' '
        ja .trimmed
        dec di
        jmp short .trim
.trimmed:
        mov byte [di], '$'
        PRINT model
        PRINT found3
        mov cx, 8
        mov si, dev_name
.show_name:
        lodsb
        cmp al, ' '
        je .named
        mov dl, al
        mov ah, 0x02
        int 0x21
        loop .show_name
.named:
        PRINT found4
        les bx, [request]
        mov word [es:bx+3], 0x0100
        mov word [es:bx+0x0E], resident_end
        mov [es:bx+0x10], cs
        ret

; Sends IDENTIFY PACKET DEVICE to drive AL on the channel at port DX. Carry clear when
; an ATAPI CD-ROM drive answered; its identify data are in ident.
probe:
        pusha
        mov bx, dx
        lea dx, [bx+0x206]
        push ax
        mov al, 0x02            ; no interrupts
        out dx, al
        pop ax
        lea dx, [bx+6]
        out dx, al
        call delay
        lea dx, [bx+7]
        in al, dx
        cmp al, 0xFF            ; nothing on this channel
        je .no
        mov al, 0xA1
        out dx, al
        call delay
        mov cx, 0xFFFF
.wait:
        in al, dx
        test al, al
        jz .no
        test al, 0x80
        jz .ready
        call delay
        loop .wait
        jmp short .no
.ready:
        test al, 0x01           ; error: not a packet device
        jnz .no
        test al, 0x08
        jz .no
        mov dx, bx
        mov di, ident
        push es
        push ds
        pop es
        mov cx, 256
        rep insw
        pop es
        mov ax, [ident]
        and ax, 0xDF00          ; ATAPI, device type
        cmp ax, 0x8500          ; packet device, CD-ROM
        jne .no
        popa
        clc
        ret
.no:
        popa
        stc
        ret

delay:
        push dx
        push ax
        mov dx, 0x80
        in al, dx
        in al, dx
        in al, dx
        in al, dx
        pop ax
        pop dx
        ret

        DOSIO_ROUTINES

channels: dw 0x1F0, primary, 0x170, secondary, 0
primary:  db "primary$"
secondary: db "secondary$"
master:   db " master$"
slave:    db " slave$"
banner:   db "OAKCDROM: Tamblin DOS ATAPI CD-ROM probe", 13, 10, "$"
none:     db "OAKCDROM: no ATAPI CD-ROM drive found", 13, 10, "$"
found1:   db "OAKCDROM: CD-ROM drive on the $"
found2:   db " IDE channel: $"
found3:   db 13, 10, "OAKCDROM: installed as $"
found4:   db " (identifies the drive only; it does not read discs)", 13, 10, "$"
unit:     db 0
model:    times 42 db 0
ident:    times 512 db 0

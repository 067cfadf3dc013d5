; COMMAND.COM: the command interpreter of Tamblin DOS.
;
; Runs AUTOEXEC.BAT, then reads commands at a prompt. Internal commands: DIR, TYPE, ECHO,
; VER, CLS, REM and LH/LOADHIGH (runs the program normally: there is no upper memory).
; Anything else is run as NAME.COM or NAME.EXE from the drive.
        BITS 16
        CPU 386
        ORG 0x100

BATCH_MAX equ 8192

start:
        cld
        mov ah, 0x1A
        mov dx, dta
        int 0x21
        mov ah, 0x19
        int 0x21
        add al, 'A'
        mov [prompt], al
        ; AUTOEXEC.BAT
        mov ax, 0x3D00
        mov dx, autoexec_name
        int 0x21
        jc main_loop
        mov bx, ax
        mov ah, 0x3F
        mov cx, BATCH_MAX
        mov dx, batch_buf
        int 0x21
        pushf
        push ax
        mov ah, 0x3E
        int 0x21
        pop ax
        popf
        jc main_loop
        add ax, batch_buf
        mov [batch_end], ax
        mov word [batch_ptr], batch_buf
        mov byte [in_batch], 1

main_loop:
        cmp byte [in_batch], 0
        je .interactive
        ; next batch line into line
        mov si, [batch_ptr]
        cmp si, [batch_end]
        jb .batch_line
        mov byte [in_batch], 0
        jmp short .interactive
.batch_line:
        mov di, line
.copy:
        cmp si, [batch_end]
        jae .copied
        lodsb
        cmp al, 10
        je .copied
        cmp al, 0x1A
        je .eof
        cmp al, 13
        je .copy
        cmp di, line + 126
        jae .copy
        stosb
        jmp short .copy
.eof:
        mov si, [batch_end]
.copied:
        mov [batch_ptr], si
        xor al, al
        stosb
        mov si, line
        call skip_blanks
        cmp byte [si], 0
        je main_loop
        cmp byte [si], '@'
        jne .maybe_echo
        inc si
        jmp short .run
.maybe_echo:
        cmp byte [echo_on], 0
        je .run
        push si
        call show_prompt
        call print_z
        call newline
        pop si
.run:
        call execute
        jmp main_loop

.interactive:
        call newline
        call show_prompt
        mov byte [input], 127
        mov ah, 0x0A
        mov dx, input
        int 0x21
        call newline
        movzx bx, byte [input+1]
        mov byte [input+2+bx], 0
        mov si, input+2
        call execute
        jmp main_loop

show_prompt:
        mov si, prompt
        jmp print_z

; Runs the command at SI (zero-ended).
execute:
        call skip_blanks
        cmp byte [si], 0
        je .ret
        ; command word, upper case, into word_buf
        mov di, word_buf
        mov cx, 127
.word:
        lodsb
        cmp al, ' '
        je .word_end
        cmp al, 9
        je .word_end
        cmp al, '/'
        je .word_end_keep
        test al, al
        jz .word_end_keep
        cmp al, 'a'
        jb .store
        cmp al, 'z'
        ja .store
        sub al, 0x20
.store:
        stosb
        loop .word
.word_end_keep:
        dec si
.word_end:
        xor al, al
        stosb
        call skip_blanks
        mov [args], si
        ; "ECHO." prints an empty line
        cmp dword [word_buf], 'ECHO'
        jne .internal
        cmp word [word_buf+4], '.'
        jne .internal
        jmp newline
.internal:
        mov bx, commands
.find:
        mov di, [bx]
        test di, di
        jz .program
        push si
        mov si, word_buf
        call same_text
        pop si
        je .found
        add bx, 4
        jmp short .find
.found:
        jmp [bx+2]
.program:
        jmp run_program
.ret:
        ret

commands:
        dw cmd_echo_name, cmd_echo
        dw cmd_dir_name, cmd_dir
        dw cmd_type_name, cmd_type
        dw cmd_ver_name, cmd_ver
        dw cmd_cls_name, cmd_cls
        dw cmd_rem_name, cmd_rem
        dw cmd_lh_name, cmd_lh
        dw cmd_loadhigh_name, cmd_lh
        dw 0

cmd_rem:
        ret

cmd_lh:
        mov si, [args]
        jmp execute

cmd_echo:
        mov si, [args]
        cmp byte [si], 0
        jne .text
        mov si, echo_is_on
        cmp byte [echo_on], 0
        jne .state
        mov si, echo_is_off
.state:
        call print_z
        jmp newline
.text:
        mov di, word_on
        call same_word
        jne .not_on
        mov byte [echo_on], 1
        ret
.not_on:
        mov di, word_off
        call same_word
        jne .print
        mov byte [echo_on], 0
        ret
.print:
        call print_z
        jmp newline

cmd_ver:
        mov si, version_text
        jmp print_z

cmd_cls:
        mov ah, 0x02
        mov dl, 0x0C
        int 0x21
        ret

cmd_type:
        mov si, [args]
        cmp byte [si], 0
        jne .open
        mov si, need_name
        jmp print_z
.open:
        call cut_word
        mov ax, 0x3D00
        mov dx, si
        int 0x21
        jnc .opened
        mov si, file_not_found
        jmp print_z
.opened:
        mov bx, ax
.chunk:
        mov ah, 0x3F
        mov cx, 512
        mov dx, io_buf
        int 0x21
        jc .close
        test ax, ax
        jz .close
        mov cx, ax
        push bx
        mov ah, 0x40
        mov bx, 1
        mov dx, io_buf
        int 0x21
        pop bx
        jmp short .chunk
.close:
        mov ah, 0x3E
        int 0x21
        ret

cmd_dir:
        mov si, [args]
        mov dx, all_files
        cmp byte [si], 0
        je .pattern
        call cut_word
        mov dx, si
.pattern:
        push dx
        mov ah, 0x1A            ; a program run before may have moved it
        mov dx, dta
        int 0x21
        pop dx
        mov si, dir_header
        call print_z
        mov al, [prompt]
        mov [dir_drive], al
        mov si, dir_drive
        call print_z
        xor ebp, ebp            ; bytes
        xor di, di              ; files
        mov ah, 0x4E
        mov cx, 0x16
        int 0x21
        jc .summary
.entry:
        inc di
        ; name and extension in columns
        mov si, dta+30
        mov cx, 0
.name:
        lodsb
        test al, al
        jz .pad_name
        cmp al, '.'
        je .pad_name
        call putc
        inc cx
        jmp short .name
.pad_name:
        push ax
.pad1:
        cmp cx, 9
        jae .ext
        mov al, ' '
        call putc
        inc cx
        jmp short .pad1
.ext:
        pop ax
        test al, al
        jz .pad_ext
.ext_loop:
        lodsb
        test al, al
        jz .pad_ext
        call putc
        inc cx
        jmp short .ext_loop
.pad_ext:
        cmp cx, 13
        jae .size
        mov al, ' '
        call putc
        inc cx
        jmp short .pad_ext
.size:
        test byte [dta+21], 0x10
        jz .file
        mov si, dir_tag
        call print_z
        jmp short .next
.file:
        mov eax, [dta+26]
        add ebp, eax
        mov cl, 10
        call print_number
.next:
        call newline
        mov ah, 0x4F
        int 0x21
        jnc .entry
.summary:
        mov si, dir_spaces
        call print_z
        movzx eax, di
        mov cl, 0
        call print_number
        mov si, dir_files
        call print_z
        mov eax, ebp
        mov cl, 0
        call print_number
        mov si, dir_bytes
        jmp print_z

; Runs word_buf as a program: NAME.COM or NAME.EXE when no extension is given.
run_program:
        ; command tail: " args" CR
        mov si, [args]
        mov di, tail+1
        xor cx, cx
        cmp byte [si], 0
        je .tail_end
        mov al, ' '
        stosb
        inc cx
.tail:
        lodsb
        test al, al
        jz .tail_end
        cmp cx, 125
        jae .tail_end
        stosb
        inc cx
        jmp short .tail
.tail_end:
        mov byte [di], 13
        mov [tail], cl
        mov word [exec_block], 0
        mov word [exec_block+2], tail
        mov [exec_block+4], cs
        mov word [exec_block+6], fcb
        mov [exec_block+8], cs
        mov word [exec_block+10], fcb
        mov [exec_block+12], cs
        ; extension given?
        mov si, word_buf
        xor bx, bx
.scan:
        lodsb
        test al, al
        jz .scanned
        cmp al, '\'
        jne .not_sep
        xor bx, bx
.not_sep:
        cmp al, '.'
        jne .scan
        mov bx, si
        jmp short .scan
.scanned:
        dec si                  ; the zero
        test bx, bx
        jz .try_both
        mov eax, [bx-1]
        cmp eax, '.COM'
        je .once
        cmp eax, '.EXE'
        je .once
        jmp short .bad_command
.once:
        call exec_word
        jnc .ret
        jmp short .report
.try_both:
        mov dword [si], '.COM'
        mov byte [si+4], 0
        push si
        call exec_word
        pop si
        jnc .ret
        cmp ax, 2
        jne .report
        mov dword [si], '.EXE'
        call exec_word
        jnc .ret
.report:
        cmp ax, 2
        je .bad_command
        mov si, no_memory
        cmp ax, 8
        je .show
        mov si, cannot_run
.show:
        jmp print_z
.bad_command:
        mov si, bad_command
        jmp print_z
.ret:
        ret

exec_word:
        mov ax, 0x4B00
        mov dx, word_buf
        mov bx, exec_block
        push ds
        pop es
        int 0x21
        ret

; ---- helpers
skip_blanks:
        cmp byte [si], ' '
        je .skip
        cmp byte [si], 9
        jne .ret
.skip:
        inc si
        jmp short skip_blanks
.ret:
        ret

; Ends the word at SI with a zero (at the first blank).
cut_word:
        push si
.loop:
        lodsb
        test al, al
        jz .done
        cmp al, ' '
        jne .loop
        mov byte [si-1], 0
.done:
        pop si
        ret

; Zero flag set when the zero-ended texts at SI and DI are equal.
same_text:
        push si
        push di
.loop:
        mov al, [si]
        cmp al, [di]
        jne .out
        test al, al
        jz .out
        inc si
        inc di
        jmp short .loop
.out:
        pop di
        pop si
        ret

; Zero flag set when the text at SI (any case, to its end) is the upper-case word at DI.
same_word:
        push si
        push di
.loop:
        mov al, [si]
        cmp al, 'a'
        jb .cmp
        cmp al, 'z'
        ja .cmp
        sub al, 0x20
.cmp:
        cmp al, [di]
        jne .out
        test al, al
        jz .out
        inc si
        inc di
        jmp short .loop
.out:
        pop di
        pop si
        ret

putc:
        push ax
        push dx
        mov dl, al
        mov ah, 0x02
        int 0x21
        pop dx
        pop ax
        ret

print_z:
        push ax
.loop:
        lodsb
        test al, al
        jz .done
        call putc
        jmp short .loop
.done:
        pop ax
        ret

newline:
        push si
        mov si, crlf
        call print_z
        pop si
        ret

; Prints EAX in decimal, right-aligned in CL columns.
print_number:
        push di
        mov di, number_end
        mov ebx, 10
.digit:
        xor edx, edx
        div ebx
        add dl, '0'
        dec di
        mov [di], dl
        test eax, eax
        jnz .digit
        mov ax, number_end
        sub ax, di
.pad:
        cmp al, cl
        jae .print
        push ax
        mov al, ' '
        call putc
        pop ax
        inc al
        jmp short .pad
.print:
        mov si, di
        call print_z
        pop di
        ret

; ---- data
autoexec_name:  db "AUTOEXEC.BAT", 0
all_files:      db "*.*", 0
prompt:         db "A:\>", 0
crlf:           db 13, 10, 0
cmd_echo_name:  db "ECHO", 0
cmd_dir_name:   db "DIR", 0
cmd_type_name:  db "TYPE", 0
cmd_ver_name:   db "VER", 0
cmd_cls_name:   db "CLS", 0
cmd_rem_name:   db "REM", 0
cmd_lh_name:    db "LH", 0
cmd_loadhigh_name: db "LOADHIGH", 0
word_on:        db "ON", 0
word_off:       db "OFF", 0
echo_is_on:     db "ECHO is on", 0
echo_is_off:    db "ECHO is off", 0
version_text:   db 13, 10, "Tamblin DOS version 1.0", 13, 10, 0
need_name:      db "Required parameter missing", 13, 10, 0
file_not_found: db "File not found", 13, 10, 0
bad_command:    db "Bad command or file name", 13, 10, 0
no_memory:      db "Not enough memory", 13, 10, 0
cannot_run:     db "Cannot run the program", 13, 10, 0
dir_header:     db 13, 10, " Directory of ", 0
dir_drive:      db "A:\", 13, 10, 13, 10, 0
dir_tag:        db "     <DIR>", 0
dir_spaces:     db "  ", 0
dir_files:      db " file(s) ", 0
dir_bytes:      db " bytes", 13, 10, 0
echo_on:        db 1
in_batch:       db 0
number_buf:     db "          "
number_end:     db 0

section .bss
batch_ptr:      resw 1
batch_end:      resw 1
args:           resw 1
exec_block:     resw 7
fcb:            resb 37
tail:           resb 128
word_buf:       resb 136
line:           resb 130
input:          resb 130
dta:            resb 128
io_buf:         resb 512
batch_buf:      resb BATCH_MAX

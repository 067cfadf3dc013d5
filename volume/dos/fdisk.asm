; FDISK.EXE of Tamblin DOS: lists the fixed disks the BIOS reports and the partition table
; in each disk's first sector. It only reads; it never changes a disk.
        BITS 16
        CPU 386

%include "mzexe.inc"
%include "dosio.inc"
        MZ_HEADER

start:
        push cs
        pop ds
        push cs
        pop es
        PRINT banner
        mov ah, 0x08
        mov dl, 0x80
        xor di, di
        int 0x13
        jc .no_disks
        test dl, dl
        jz .no_disks
        mov [disk_count], dl
        mov byte [disk], 0x80
.disk:
        call show_disk
        inc byte [disk]
        dec byte [disk_count]
        jnz .disk
        PRINT read_only
        mov ax, 0x4C00
        int 0x21
.no_disks:
        PRINT no_disks
        mov ax, 0x4C01
        int 0x21

show_disk:
        PRINT disk_text
        movzx eax, byte [disk]
        sub eax, 0x7F
        call print_dec
        PRINT colon
        ; size: extended drive parameters when offered, CHS geometry otherwise
        mov ah, 0x41
        mov bx, 0x55AA
        mov dl, [disk]
        int 0x13
        jc .chs_size
        cmp bx, 0xAA55
        jne .chs_size
        mov word [params], 30
        mov ah, 0x48
        mov dl, [disk]
        mov si, params
        int 0x13
        jc .chs_size
        mov eax, [params+16]
        cmp dword [params+20], 0
        je .have_size
.chs_size:
        mov ah, 0x08
        mov dl, [disk]
        xor di, di
        push es
        int 0x13
        pop es
        jc .unknown
        movzx eax, dh
        inc eax
        mov bl, cl
        and ebx, 0x3F
        mul ebx
        movzx ebx, ch
        mov bh, cl
        shr bh, 6
        inc ebx
        mul ebx
.have_size:
        mov [sectors], eax
        call print_dec
        PRINT sectors_text
        mov eax, [sectors]
        shr eax, 11
        call print_dec
        PRINT mb_text
        jmp short .table
.unknown:
        PRINT size_unknown
.table:
        ; first sector, CHS 0/0/1
        mov ax, 0x0201
        mov cx, 0x0001
        xor dh, dh
        mov dl, [disk]
        mov bx, sector
        int 0x13
        jnc .read
        PRINT read_error
        ret
.read:
        cmp word [sector+510], 0xAA55
        je .signed
        PRINT no_table
        ret
.signed:
        ; a FAT boot sector in sector 0: a volume without a partition table
        cmp word [sector+11], 512
        jne .partitions
        cmp word [sector+54], 'FA'
        je .superfloppy
        cmp word [sector+82], 'FA'
        jne .partitions
.superfloppy:
        PRINT superfloppy
        ret
.partitions:
        mov si, sector + 446
        mov cx, 1
.entry:
        PRINT part_text
        movzx eax, cx
        call print_dec
        PRINT colon
        cmp byte [si+4], 0
        jne .used
        PRINT empty
        jmp short .next
.used:
        PRINT type_text
        mov al, [si+4]
        call print_hex8
        cmp byte [si], 0x80
        jne .not_active
        PRINT active
.not_active:
        PRINT start_text
        mov eax, [si+8]
        call print_dec
        PRINT size_text
        mov eax, [si+12]
        call print_dec
        PRINT sectors_text
        mov eax, [si+12]
        shr eax, 11
        call print_dec
        PRINT mb_text
.next:
        add si, 16
        inc cx
        cmp cx, 4
        jbe .entry
        ret

        DOSIO_ROUTINES

banner:       db "FDISK: Tamblin DOS fixed disk report", 13, 10, "$"
no_disks:     db "FDISK: no fixed disks reported by the BIOS", 13, 10, "$"
read_only:    db "FDISK: this FDISK only shows partitions; it does not change them.", 13, 10, "$"
disk_text:    db "Fixed disk $"
colon:        db ": $"
sectors_text: db " sectors ($"
mb_text:      db " MB)", 13, 10, "$"
size_unknown: db "size unknown", 13, 10, "$"
read_error:   db "  cannot read the first sector", 13, 10, "$"
no_table:     db "  no partition table", 13, 10, "$"
superfloppy:  db "  no partition table: the disk holds one FAT volume from sector 0", 13, 10, "$"
part_text:    db "  Partition $"
empty:        db "empty", 13, 10, "$"
type_text:    db "type $"
active:       db ", active$"
start_text:   db ", start $"
size_text:    db ", size $"
disk:         db 0
disk_count:   db 0
sectors:      dd 0
params:       times 30 db 0
image_end:
sector:       ; first-sector buffer, in the memory after the image
